// Publishing to MQTT against a real Mosquitto broker on 127.0.0.1: readings as JSON, Home
// Assistant discovery, availability and the last will, the broker going away and coming back,
// a full queue, a wrong password, and settings requests with and without permission.

#include "mqtt/MqttOptions.h"
#include "mqtt/MqttPublisher.h"
#include "support/MqttBroker.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <set>

using namespace std::chrono_literals;

namespace {

Reading NumberedReading(const QString& serial, int number) {
    Reading reading;
    reading.serial = serial;
    reading.row.time = QDateTime::currentMSecsSinceEpoch();
    reading.row.state = ReadingsRow::Received;
    reading.row.present = (1u << ReadingsFieldCount) - 1;
    reading.row.fields[11] = static_cast<float>(number); // extern1 carries the number
    return reading;
}

MqttOptions OptionsFor(const MqttBroker& broker) {
    MqttOptions options;
    QString error;
    if (!ParseMqttUrl(broker.Url(), options, error))
        qFatal("%s", qPrintable(error));
    return options;
}

QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}

} // namespace

class TestMqtt : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected"); // host:port:tls:user:password, or error part
        using S = MqttOptionsStatus;
        QTest::newRow("none") << QStringList{} << int(S::NotRequested) << "";
        QTest::newRow("host only")
            << QStringList{"--mqtt", "mqtt://broker.lan"} << int(S::Valid) << "broker.lan:1883:0::";
        QTest::newRow("tls default port")
            << QStringList{"--mqtt", "mqtts://u@b"} << int(S::Valid) << "b:8883:1:u:";
        QTest::newRow("encoded password")
            << QStringList{"--mqtt", "mqtt://me:p%40ss%3Aw@10.0.0.2:1884"} << int(S::Valid)
            << "10.0.0.2:1884:0:me:p@ss:w";
        QTest::newRow("other scheme")
            << QStringList{"--mqtt", "http://b"} << int(S::Invalid) << "unknown scheme \"http\"";
        QTest::newRow("no scheme") << QStringList{"--mqtt", "broker"} << int(S::Invalid)
                                   << "expected mqtt://[user[:password]@]host[:port]";
        QTest::newRow("path") << QStringList{"--mqtt", "mqtt://b/x"} << int(S::Invalid) << "a path";
        QTest::newRow("bad port") << QStringList{"--mqtt", "mqtt://b:99999"} << int(S::Invalid)
                                  << "--mqtt mqtt://b:99999";
        QTest::newRow("prefix without url")
            << QStringList{"--mqtt-prefix", "x"} << int(S::Invalid) << "--mqtt-prefix needs --mqtt";
        QTest::newRow("ca without tls") << QStringList{"--mqtt", "mqtt://b", "--mqtt-ca", "/c"}
                                        << int(S::Invalid) << "needs an mqtts:// URL";
        QTest::newRow("wildcard prefix")
            << QStringList{"--mqtt", "mqtt://b", "--mqtt-prefix", "a/#"} << int(S::Invalid)
            << "holds a wildcard";
        QTest::newRow("two passwords")
            << QStringList{"--mqtt", "mqtt://u:p@b", "--mqtt-password-file", "/f"}
            << int(S::Invalid) << "not both";
        QTest::newRow("missing password file")
            << QStringList{"--mqtt", "mqtt://u@b", "--mqtt-password-file", "/no/such"}
            << int(S::Invalid) << "--mqtt-password-file /no/such";
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, expected);
        QCommandLineParser parser;
        AddMqttOptions(parser);
        QVERIFY(parser.parse(QStringList{"kdr31-cli"} + arguments));
        MqttOptions options;
        QString error;
        QCOMPARE(int(ReadMqttOptions(parser, options, error)), status);
        if (status == int(MqttOptionsStatus::Invalid))
            QVERIFY2(error.contains(expected), qPrintable(error));
        if (status == int(MqttOptionsStatus::Valid))
            QCOMPARE(QStringLiteral("%1:%2:%3:%4:%5")
                         .arg(options.host)
                         .arg(options.port)
                         .arg(int(options.tls))
                         .arg(options.user, options.password),
                     expected);
    }

    void readingsDiscoveryAndAvailability() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber device(broker.Port(), "kdr31/A1B2C3D4/#");
        QVERIFY(device.WaitSubscribed(5s));
        MqttPublisher publisher(OptionsFor(broker), "A1B2C3D4", "1.2.4.0");
        QVERIFY(publisher.Start());

        Reading full;
        full.serial = "A1B2C3D4";
        full.row.time = QDateTime::currentMSecsSinceEpoch();
        full.row.state = ReadingsRow::Received;
        full.row.present = (1u << ReadingsFieldCount) - 1;
        full.row.fields = {200.0f, 12345678.0f, 0.1f, 1234.5678f, 0.0f, 1.0e-5f, 3.0e38f,
                           -3.5f,  0.5f,        0.0f, 2.0f,       7.0f, 3.0f};
        Reading failed = full;
        failed.row.state = ReadingsRow::Failed;
        Reading partial = full; // a short reply: the first three fields only
        partial.row.present = 0b111;
        for (const Reading& reading : {full, failed, partial})
            publisher.Publish(reading);

        const QString state = "kdr31/A1B2C3D4/state";
        QTRY_COMPARE_WITH_TIMEOUT(device.Count(state), size_t(3), 5000);
        const auto states = device.Messages(state);
        const QJsonObject first = Json(states[0].payload);
        QCOMPARE(first["time"].toString(), IsoLocalTime(full.row.time));
        QCOMPARE(first["serial"].toString(), "A1B2C3D4");
        QCOMPARE(first["status"].toString(), "ok");
        for (int i = 0; i < ReadingsFieldCount; ++i)
            QCOMPARE(float(first[ReadingsFieldNames[size_t(i)]].toDouble()),
                     full.row.fields[size_t(i)]);
        const QJsonObject units = first["units"].toObject();
        QCOMPARE(units["import_power_w"].toString(), "W");
        QCOMPARE(units["export_low_wh"].toString(), "Wh");
        QCOMPARE(units["gas_m3"].toString(), QString::fromUtf8("m\u00b3"));
        QVERIFY(!units.contains("tariff") && !units.contains("extern1"));
        const QJsonObject second = Json(states[1].payload);
        QCOMPARE(second["status"].toString(), "failed");
        QVERIFY(!second.contains("import_power_w") && !second.contains("units"));
        QCOMPARE(Json(states[2].payload).keys().size(), 3 + 3 + 1); // time, serial, status

        // Across a quarter-hour's start at a steady 1800 W (readings of times to come): once
        // the quarter has a reading on each side of its start, the state carries its figures.
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const qint64 boundary = QuarterStart(full.row.time, zone) + 30 * 60'000;
        Reading steady = full;
        for (int i = -6; i <= 6; ++i) {
            steady.row.time = boundary + i * 10'000;
            steady.row.fields[0] = 1800;
            steady.row.fields[1] = float(1'000'000 + (i + 6) * 5); // 5 Wh in 10 s
            steady.row.fields[2] = 0;
            publisher.Publish(steady);
        }
        QTRY_COMPARE_WITH_TIMEOUT(device.Count(state), size_t(3 + 13), 5000);
        const QJsonObject live = Json(device.Messages(state).back().payload);
        QCOMPARE(live["quarter_hour_average_power_w"].toDouble(), 1800.0);
        QCOMPARE(live["quarter_hour_forecast_power_w"].toDouble(), 1800.0);
        QVERIFY(!live.contains("month_peak_power_w")); // no quarter of the month is complete
        QVERIFY(
            !Json(device.Messages(state)[3 + 5].payload).contains("quarter_hour_average_power_w"));

        QCOMPARE(device.Last("kdr31/A1B2C3D4/availability"), QByteArray("online"));
        publisher.SetDeviceAvailable(false);
        QTRY_COMPARE(device.Last("kdr31/A1B2C3D4/availability"), QByteArray("offline"));

        // A subscriber that comes later still finds every config: they are retained.
        MqttSubscriber homeAssistant(broker.Port(), "homeassistant/#");
        QVERIFY(homeAssistant.WaitFor({}, ReadingsFieldCount + 2, 5000ms));
        const auto configs = homeAssistant.Messages();
        QCOMPARE(configs.size(), size_t(ReadingsFieldCount + 2)); // and the two quarter-hours
        std::set<QString> uniqueIds;
        for (const MqttReceived& message : configs) {
            QVERIFY(message.retained);
            const QStringList levels = message.topic.split('/');
            QCOMPARE(levels.size(), 5); // homeassistant/sensor/<node>/<field>/config
            QCOMPARE(levels[1], "sensor");
            QCOMPARE(levels[2], "kdr31_A1B2C3D4");
            QCOMPARE(levels[4], "config");
            QJsonParseError parseError{};
            const QJsonObject config =
                QJsonDocument::fromJson(message.payload, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            uniqueIds.insert(config["unique_id"].toString());
            QCOMPARE(config["state_topic"].toString(), state);
            QCOMPARE(config["availability_topic"].toString(), "kdr31/A1B2C3D4/availability");
            QVERIFY(config["value_template"].toString().contains("value_json." + levels[3]));
            QCOMPARE(config["device"]["identifiers"].toArray(), QJsonArray{"kdr31_A1B2C3D4"});
            QCOMPARE(config["device"]["sw_version"].toString(), "1.2.4.0");

            // What the energy dashboard accepts: energy and gas as increasing totals in its
            // units; power as a measurement.
            const QString deviceClass = config["device_class"].toString();
            const QString stateClass = config["state_class"].toString();
            const QString unit = config["unit_of_measurement"].toString();
            const bool counter = levels[3].contains("_high_") || levels[3].contains("_low_");
            if (counter)
                QVERIFY(deviceClass == "energy" && stateClass == "total_increasing" &&
                        QStringList({"Wh", "kWh", "MWh", "GJ"}).contains(unit));
            if (levels[3] == "gas_m3")
                QVERIFY(deviceClass == "gas" && stateClass == "total_increasing" &&
                        unit == QString::fromUtf8("m\u00b3"));
            if (levels[3].endsWith("_power_w"))
                QVERIFY(deviceClass == "power" && stateClass == "measurement" && unit == "W");
            // The capacity tariff in kW, from the state's W.
            if (levels[3] == "quarter_hour_average" || levels[3] == "month_peak")
                QVERIFY(deviceClass == "power" && stateClass == "measurement" && unit == "kW" &&
                        config["value_template"].toString().contains("/ 1000"));
            if (levels[3].startsWith("extern"))
                QCOMPARE(stateClass, "total_increasing");
            if (deviceClass == "energy" && !counter) // the differences: no statistics
                QVERIFY(stateClass.isEmpty());
        }
        QCOMPARE(uniqueIds.size(), size_t(ReadingsFieldCount + 2));
    }

    void lastWillWhenThePollerIsKilled() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/WILL0001/#");
        QVERIFY(subscriber.WaitSubscribed(5s));
        QProcess poller;
        poller.start(KDR31_MQTT_FEED,
                     {"--mqtt", broker.Url(), "--serial", "WILL0001", "--every", "50"});
        QVERIFY(subscriber.WaitForLast("kdr31/WILL0001/availability", "online", 5s));
        QVERIFY(subscriber.WaitFor("kdr31/WILL0001/state", 2, 5s));
        poller.kill();
        QVERIFY(poller.waitForFinished(5000));
        QVERIFY(subscriber.WaitForLast("kdr31/WILL0001/availability", "offline", 5s));
    }

    void wrongPasswordIsRefusedWithAClearError() {
        MqttBroker broker("meter", "right secret");
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        QTemporaryDir dir;
        const QString passwordFile = dir.filePath("password");
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("wrong secret\n") > 0);
        file.close();
        QProcess poller;
        poller.start(KDR31_MQTT_FEED,
                     {"--mqtt", QStringLiteral("mqtt://meter@127.0.0.1:%1").arg(broker.Port()),
                      "--mqtt-password-file", passwordFile});
        QVERIFY(poller.waitForFinished(10000));
        QCOMPARE(poller.exitCode(), 3);
        QVERIFY2(poller.readAllStandardError().contains("not authorised"), "no clear error");

        MqttOptions options = OptionsFor(broker);
        options.user = "meter";
        options.password = "right secret";
        MqttPublisher publisher(options, "AUTH0001", {});
        QSignalSpy failures(&publisher, &MqttPublisher::failed);
        QVERIFY(publisher.Start());
        QTRY_VERIFY_WITH_TIMEOUT(publisher.IsConnected(), 5000);
        QCOMPARE(failures.count(), 0);
    }

    void settingsOnlyWhenAllowed() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber client(broker.Port(), "kdr31/SET00001/#");
        QVERIFY(client.WaitSubscribed(5s));
        const QString set = "kdr31/SET00001/set";
        const QString result = "kdr31/SET00001/set/result";
        std::vector<SettingsRequest> handled;
        QThread* handlerThread = nullptr;
        const auto handler = [&](const SettingsRequest& request) {
            handled.push_back(request);
            handlerThread = QThread::currentThread();
            return request.divider ? QStringLiteral("the device did not acknowledge") : QString();
        };

        {
            MqttPublisher notAllowed(OptionsFor(broker), "SET00001", {});
            notAllowed.SetSettingsHandler(handler);
            QVERIFY(notAllowed.Start());
            QTRY_VERIFY(notAllowed.IsConnected());
            QVERIFY(client.Publish(set, R"({"interval": 30})", 5s));
            // A reading published after the request arrives after it would have been handled.
            notAllowed.Publish(NumberedReading("SET00001", 1));
            QTRY_COMPARE(client.Count("kdr31/SET00001/state"), size_t(1));
            QTest::qWait(200);
            QVERIFY(handled.empty());
            QCOMPARE(client.Count(result), size_t(0));
        }

        MqttOptions options = OptionsFor(broker);
        options.allowSettings = true;
        MqttPublisher allowed(options, "SET00001", {});
        allowed.SetSettingsHandler(handler);
        QSignalSpy listening(&allowed, &MqttPublisher::listeningForSettings);
        QVERIFY(allowed.Start());
        QTRY_COMPARE(listening.count(), 1);
        QVERIFY(client.Publish(set, "not json", 5s));
        QVERIFY(client.Publish(set, R"({"interval": 61, "country": "de", "colour": 1})", 5s));
        QVERIFY(client.Publish(set, R"({"interval": 30, "country": "be"})", 5s));
        QVERIFY(client.Publish(set, R"({"divider": 7})", 5s));
        QTRY_COMPARE(client.Count(result), size_t(4));
        const auto answers = client.Messages(result);
        const QJsonObject refused = Json(answers[answers.size() - 3].payload);
        QCOMPARE(refused["ok"].toBool(), false);
        QCOMPARE(refused["refusals"].toArray().size(), 3);
        const QJsonObject taken = Json(answers[answers.size() - 2].payload);
        QCOMPARE(taken["ok"].toBool(), true);
        QCOMPARE(taken["settings"].toObject(), (QJsonObject{{"interval", 30}, {"country", "be"}}));
        const QJsonObject deviceSaidNo = Json(answers.back().payload);
        QCOMPARE(deviceSaidNo["refusals"].toArray(), QJsonArray{"the device did not acknowledge"});
        QCOMPARE(Json(answers.front().payload)["ok"].toBool(), false); // "not json"

        QCOMPARE(handled.size(), size_t(2)); // only the valid ones reached the device
        QCOMPARE(handled[0].interval, std::optional<int>(30));
        QCOMPARE(handled[0].country, std::optional<int>(2));
        QCOMPARE(handlerThread, QThread::currentThread());
    }

    void fullQueueDropsTheOldestAndSaysSoOnce() {
        MqttBroker broker({}, {}, false);
        MqttOptions options = OptionsFor(broker);
        MqttPublisher publisher(options, "FULL0001", {});
        publisher.SetReconnectMaxSeconds(1);
        QSignalSpy dropped(&publisher, &MqttPublisher::readingsDropped);
        QVERIFY(publisher.Start());
        const int total = MqttPublisher::QueueLimit + 5;
        for (int n = 1; n <= total; ++n)
            publisher.Publish(NumberedReading("FULL0001", n));
        QCOMPARE(publisher.Queued(), MqttPublisher::QueueLimit);
        QCOMPARE(publisher.Dropped(), qint64(5));

        QVERIFY2(broker.Start(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/FULL0001/state");
        QVERIFY(subscriber.WaitSubscribed(5s)); // the publisher cannot send before the loop runs
        QTRY_COMPARE_WITH_TIMEOUT(subscriber.Count("kdr31/FULL0001/state"),
                                  size_t(MqttPublisher::QueueLimit), 60000);
        const auto states = subscriber.Messages("kdr31/FULL0001/state");
        QCOMPARE(Json(states.front().payload)["extern1"].toInt(), 6);
        QCOMPARE(Json(states.back().payload)["extern1"].toInt(), total);
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.at(0).at(0).toLongLong(), qint64(5));
    }

    void brokerAwayThirtySecondsLosesNothing() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/AWAY0001/state");
        QVERIFY(subscriber.WaitSubscribed(5s));
        MqttPublisher publisher(OptionsFor(broker), "AWAY0001", {});
        publisher.SetReconnectMaxSeconds(1);
        QSignalSpy lost(&publisher, &MqttPublisher::disconnected);
        QVERIFY(publisher.Start());
        QTRY_VERIFY(publisher.IsConnected());

        int published = 0;
        QTimer pace;
        connect(&pace, &QTimer::timeout, this,
                [&] { publisher.Publish(NumberedReading("AWAY0001", ++published)); });
        pace.start(50);
        QTest::qWait(1000);
        broker.Stop();
        QTest::qWait(30000);
        QVERIFY(published > 600);
        QVERIFY2(broker.Start(), qPrintable(broker.Error()));
        QTest::qWait(1000);
        pace.stop();

        QTRY_COMPARE_WITH_TIMEOUT(publisher.Queued(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.Count("kdr31/AWAY0001/state") >= size_t(published),
                                 30000);
        QCOMPARE(lost.count(), 1);
        // QoS 1 may deliver a reading twice (one in flight when the broker went); no reading
        // may be missing or out of order.
        std::vector<int> numbers;
        for (const MqttReceived& message : subscriber.Messages("kdr31/AWAY0001/state")) {
            const int n = Json(message.payload)["extern1"].toInt();
            if (numbers.empty() || numbers.back() != n)
                numbers.push_back(n);
        }
        QCOMPARE(int(numbers.size()), published);
        for (int i = 0; i < published; ++i)
            QCOMPARE(numbers[size_t(i)], i + 1);
        QCOMPARE(publisher.Dropped(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
