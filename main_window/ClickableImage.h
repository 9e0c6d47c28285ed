#pragma once
// A picture that can be clicked.

#include <QLabel>
#include <QMouseEvent>

class ClickableImage : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
            emit clicked();
        QLabel::mouseReleaseEvent(event);
    }
};
