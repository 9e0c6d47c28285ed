// kdr31-cli as a user runs it: the built program started as a process against a simulated KDR31
// on a pseudo-terminal, reached through a link the way /dev/serial/by-id/... reaches an adapter,
// and against a real FTP server and a real MQTT broker on 127.0.0.1.
//
// KDR31_CLI_UNDER_TEST names another build of the program, KDR31_CLI_EMULATOR what runs it: the
// ARM build for the Raspberry Pi under qemu-user, against this machine's simulator and broker.

#include "support/CliProcess.h"
#include "support/UpgradeRig.h"

#include "Version.h"
#include "device/Kdr31Device.h"
#include "device_link/ReplyParser.h"
#include "history/HistoryStore.h"
#include "poller/ReadingsService.h"
#include "poller/SettingsChange.h"
#include "readings/ReadingsFormat.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <pty.h>
#include <unistd.h>

using namespace std::chrono_literals;

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        const QString underTest = qEnvironmentVariable("KDR31_CLI_UNDER_TEST");
        if (!underTest.isEmpty() && !QFile::exists(underTest))
            QSKIP(qPrintable(QStringLiteral("no cross build at ") + underTest));
        QVERIFY(PrepareUpgradeTests(cache_));
        MapPorts({});
        // The pollers with --mqtt check the firmware server at their start: this one lists the
        // simulator's own version, so the check finds nothing to say.
        QVERIFY2(firmwareServer_.IsRunning(), qPrintable(firmwareServer_.Error()));
        QVERIFY(firmwareServer_.AddFile("TAMO_UPGlist.bin", UpgradeList(DeviceVersion)));
        firmwareServer_.UseAsFirmwareServer();
    }
    void cleanupTestCase() { curl_global_cleanup(); }

    void versionAndPollJson();
    void info();
    void pollCsv();
    void setRefusesOutOfRange();
    void pollSurvivesPulledCable();
    void upgradeFromHexFile();
    void upgradeQuestionOnATerminal_data();
    void upgradeQuestionOnATerminal();
    void upgradeOnline();
    void ctrlCCancelsUpload();
    void pollRecordsHistoryForExport();
    void pollPublishesToMqtt();
    void mqttSettingsAndAvailability();
    void usageErrors_data();
    void usageErrors();
    void pollHoldsItsIntervalAndEndsAtAClosedPipe();
    void pollWaitsForALateDevice();
    void ctrlCEndsEveryCommand();
    void nothingDeliveredIsAFailure();
    void sigtermDeliversTheQueue();
    void settingsAtEveryPhaseOfTheInterval();
    void exportToAFile();
    void debugLogKeepsTheFileUntilThereIsALog();
    void pollReadsConfigFile();
    void servicePartsInProcess();

private:
    QTemporaryDir cache_;
    FtpServer firmwareServer_;
    QTemporaryDir secrets_; // the secret files of usageErrors
};

// The version of this build, and poll's JSON: one object per line and reading.
void TestCli::versionAndPollJson() {
    Cli version({"--version"});
    QCOMPARE(version.Finish(), 0);
    QCOMPARE(version.out, QByteArray("kdr31-cli " KDR31_VERSION_STRING "\n"));

    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    Cli cli({"poll", "--port", kdr31.link, "--count", "3", "--format", "json", "--no-db"});
    QCOMPARE(cli.Finish(), 0);
    QCOMPARE(cli.OutLines().size(), 3);
    for (const QString& line : cli.OutLines()) {
        QJsonParseError error;
        const QJsonObject reading = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(line));
        QCOMPARE(reading.value("serial").toString(), QStringLiteral("KD310042"));
        QCOMPARE(reading.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(reading.value("import_high_wh").toDouble(), 1234.5);
        QCOMPARE(reading.value("extern2").toDouble(), 7.0);
    }
    QCOMPARE(kdr31.Frames(Command::Readings), size_t(3));
}

// The port as a number mapped through KDR31_COM<k>, and as a device path.
void TestCli::info() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    MapPorts({{3, kdr31.link.toStdString()}});

    Cli byNumber({"info", "--port", "COM3"});
    QCOMPARE(byNumber.Finish(), 0);
    QVERIFY2(byNumber.out.contains("Firmware:  V1.2.3.4\nSerial:    KD310042\nRefresh:   10 sec."),
             byNumber.out.constData());

    Cli byPath({"info", "--json", "--port", kdr31.link});
    QCOMPARE(byPath.Finish(), 0);
    const QJsonObject json = QJsonDocument::fromJson(byPath.out).object();
    QCOMPARE(json.value("firmware").toString(), QStringLiteral("1.2.3.4"));
    QCOMPARE(json.value("serial").toString(), QStringLiteral("KD310042"));
    QCOMPARE(json.value("interval").toInt(), 10);
    QCOMPARE(json.value("country").toString(), QStringLiteral("nl"));
    QCOMPARE(json.value("protocol").toInt(), 5);

    // No device behind the port: one line that says what to do, exit 1.
    Cli missing({"info", "--port", "7"});
    QCOMPARE(missing.Finish(), 1);
    QCOMPARE(missing.ErrLines().size(), 1);
    QVERIFY2(missing.err.contains("kdr31-cli ports"), missing.err.constData());
    MapPorts({});
}

void TestCli::pollCsv() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    // Slow replies: the interval runs from start to start, not from the end of a reading.
    kdr31.device->SetFault(Command::Readings, sim::Fault::Late);
    kdr31.device->SetLateDelay(250ms);
    QElapsedTimer timer;
    timer.start();
    Cli cli({"poll", "--port", kdr31.link, "--count", "3", "--format", "csv"});
    QCOMPARE(cli.Finish(), 0);
    const QStringList lines = cli.OutLines();
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), ReadingsCsvHeader());
    for (int i = 1; i <= 3; ++i) {
        const QStringList cells = lines.at(i).split(QLatin1Char(','));
        QCOMPARE(cells.size(), 16);
        QVERIFY(QDateTime::fromString(cells.at(0), Qt::ISODate).isValid());
        QCOMPARE(cells.mid(1), (QStringList{"KD310042", "ok", "200", "1234.5", "1000", "3", "0",
                                            "10", "20", "0.5", "12.25", "0.01", "1", "5", "7"}));
    }
    QCOMPARE(kdr31.Frames(Command::Readings), size_t(3));
    // At the device's interval of 1 s: the first reading at once, then one a second.
    QVERIFY2(timer.elapsed() >= 2000, qPrintable(QString::number(timer.elapsed())));
    const auto polled = kdr31.device->ReceivedFrames(Command::Readings);
    for (size_t i = 1; i < polled.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(polled[i].at - polled[i - 1].at);
        QVERIFY2(gap >= 950ms && gap < 1250ms, qPrintable(QString::number(gap.count())));
    }

    // A full disk under standard output is a failure, also at the last reading of a --count.
    Cli full({"-c", "\"$KDR31_CLI\" poll --port \"$0\" --no-db --count 1 >/dev/full", kdr31.link},
             false, QStringLiteral("/bin/bash"));
    QCOMPARE(full.Finish(), 1);
    QVERIFY2(full.err.contains("cannot write the readings"), full.err.constData());
    QCOMPARE(cli.err, QByteArray());
}

void TestCli::setRefusesOutOfRange() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    for (const QStringList& option :
         {QStringList{"--interval", "61"}, QStringList{"--divider", "0"},
          QStringList{"--country", "de"}, QStringList{"--protocol", "3"}}) {
        Cli refused(QStringList{"set", "--port", kdr31.link} + option);
        QCOMPARE(refused.Finish(), 2);
        QCOMPARE(refused.ErrLines().size(), 1);
        QVERIFY2(refused.err.contains("nothing was sent"), refused.err.constData());
    }
    QVERIFY(kdr31.device->ReceivedFrames().empty());

    // Values within range go out together, and what the device then reports is printed.
    Cli set({"set", "--port", kdr31.link, "--interval", "30", "--country", "be"});
    QCOMPARE(set.Finish(), 0);
    QCOMPARE(kdr31.Frames(Command::Settings), size_t(1));
    QCOMPARE(kdr31.device->ReceivedFrames(Command::Settings).front().payload,
             (sim::Bytes{30, 2, 5, 1}));
    QVERIFY2(set.out.contains("Refresh:   30 sec.") && set.out.contains("Country:   België"),
             set.out.constData());
}

// A cable pulled out during a poll: a line on standard error, no reading lines while the device
// is away, polling again once it is back, and Ctrl-C ends it with every line complete.
void TestCli::pollSurvivesPulledCable() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    Cli cli({"poll", "--port", kdr31.link, "--format", "json"});
    QVERIFY2(cli.WaitUntil([&] { return cli.OutLines().size() >= 2; }), cli.err.constData());

    // Pulled while a reading is on its way (a slow reply, within the transaction's time): the
    // reading cut off is no reading, not even a failed one.
    kdr31.device->SetFault(Command::Readings, sim::Fault::Late);
    kdr31.device->SetLateDelay(250ms);
    QVERIFY(
        kdr31.device->WaitForFrames(Command::Readings, kdr31.Frames(Command::Readings) + 1, 5s));
    kdr31.Pull();
    QVERIFY2(cli.WaitUntil([&] { return cli.err.contains("lost the KDR31"); }),
             cli.err.constData());
    const int linesWhileAway = int(cli.OutLines().size());
    QTest::qWait(1500);
    cli.Collect();
    QCOMPARE(cli.OutLines().size(), linesWhileAway);

    QVERIFY(kdr31.Start(1));
    QVERIFY2(cli.WaitUntil([&] { return cli.err.contains("is back"); }), cli.err.constData());
    QVERIFY(cli.WaitUntil([&] { return cli.OutLines().size() >= linesWhileAway + 2; }));

    // Just after a reading: Ctrl-C ends the poll without another.
    const size_t polled = kdr31.Frames(Command::Readings);
    cli.Interrupt();
    QCOMPARE(cli.Finish(), 0);
    QCOMPARE(kdr31.Frames(Command::Readings), polled);
    QVERIFY2(cli.ErrLines().size() == 2, cli.err.constData());
    QVERIFY(cli.out.endsWith('\n'));
    for (const QString& line : cli.OutLines()) {
        const QJsonObject reading = QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(reading.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(reading.value("import_power_w").toDouble(), 200.0);
    }
}

void TestCli::upgradeFromHexFile() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    kdr31.device->SetRebootTime(std::chrono::milliseconds(1500));
    QTemporaryDir dir;
    const QString hexPath = dir.filePath("image.hex");
    const QByteArray image = TestImage(1000);
    QFile hex(hexPath);
    QVERIFY(hex.open(QIODevice::WriteOnly));
    hex.write(HexFileOf(image));
    hex.close();
    const QStringList upgrade{"upgrade", "--port",          kdr31.link, "--hex",
                              hexPath,   "--image-version", "1.2.4.0"};

    // Standard input is not a terminal: without --yes nothing is asked and nothing happens.
    Cli unasked(upgrade);
    QCOMPARE(unasked.Finish(), 2);
    QVERIFY2(unasked.err.contains("--yes"), unasked.err.constData());
    QVERIFY(kdr31.device->ReceivedFrames().empty());

    Cli cli(upgrade + QStringList{"--yes"});
    QCOMPARE(cli.Finish(60000), 0);
    QCOMPARE(cli.OutLines(), QStringList{"KDR31 FW V1.2.4.0 s/n:KD310042"});
    // Not a terminal: a plain line per step.
    QVERIFY2(cli.ErrLines().contains("Sending block 8/8") &&
                 cli.ErrLines().contains(UpgradeText::Rebooting),
             cli.err.constData());
    const sim::BootLoaderState boot = kdr31.device->BootLoader();
    QVERIFY(boot.flashed);
    QCOMPARE(FromBytes(boot.flashedImage), image + QByteArray(24, '\0'));

    // A damaged image is refused before anything is sent.
    QByteArray damaged = HexFileOf(image);
    damaged[20] = damaged.at(20) == '0' ? '1' : '0';
    QVERIFY(hex.open(QIODevice::WriteOnly | QIODevice::Truncate));
    hex.write(damaged);
    hex.close();
    kdr31.device->ClearReceived();
    Cli refused(upgrade + QStringList{"--yes"});
    QCOMPARE(refused.Finish(), 3);
    QCOMPARE(kdr31.Frames(Command::UploadBlock), size_t(0));
}

// The upgrade's question answered at a terminal: standard input a pseudo-terminal, as a user at
// a shell has it. "y" uploads; "n" and an empty line upload nothing and end as cancelled.
void TestCli::upgradeQuestionOnATerminal_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("y") << QByteArray("y\n") << true;
    QTest::newRow("n") << QByteArray("n\n") << false;
    QTest::newRow("empty") << QByteArray("\n") << false;
}

void TestCli::upgradeQuestionOnATerminal() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    kdr31.device->SetRebootTime(std::chrono::milliseconds(1500));
    QTemporaryDir dir;
    const QString hexPath = dir.filePath("image.hex");
    const QByteArray image = TestImage(200);
    QFile hex(hexPath);
    QVERIFY(hex.open(QIODevice::WriteOnly));
    hex.write(HexFileOf(image));
    hex.close();

    int terminal = -1;
    int user = -1;
    char name[128] = {};
    QVERIFY(openpty(&terminal, &user, name, nullptr, nullptr) == 0);
    ::close(user);
    const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
    QProcess process;
    process.setStandardInputFile(QString::fromLocal8Bit(name));
    process.start(QStringLiteral(KDR31_CLI_PATH), {"upgrade", "--port", kdr31.link, "--hex",
                                                   hexPath, "--image-version", "1.2.4.0"});
    QByteArray err;
    QElapsedTimer waited;
    waited.start();
    while (!err.contains("? [y/N] ") && waited.elapsed() < 15000 &&
           process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
    }
    QVERIFY2(err.contains("? [y/N] "), err.constData());
    QCOMPARE(kdr31.Frames(Command::UploadBlock), size_t(0)); // nothing before the answer
    QCOMPARE(::write(terminal, answer.constData(), size_t(answer.size())), ssize_t(answer.size()));
    QVERIFY(process.waitForFinished(60000));
    err += process.readAllStandardError();
    QCOMPARE(process.exitCode(), accepted ? 0 : 130);
    QCOMPARE(kdr31.device->BootLoader().flashed, accepted);
    if (accepted)
        QCOMPARE(FromBytes(kdr31.device->BootLoader().flashedImage), image + QByteArray(56, '\0'));
    else
        QCOMPARE(kdr31.Frames(Command::UploadBlock), size_t(0));
}

void TestCli::upgradeOnline() {
    FtpServer server;
    QVERIFY2(server.IsRunning(), qPrintable(server.Error()));
    const QByteArray image = TestImage(700, 2);
    QVERIFY(server.AddFile("TAMO_UPGlist.bin", UpgradeList(ListVersion)));
    QVERIFY(server.AddFile("KDR31v2.hex", HexFileOf(image)));
    server.UseAsFirmwareServer();
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    kdr31.device->SetRebootTime(std::chrono::milliseconds(1500));

    Cli cli({"upgrade", "--port", kdr31.link, "--online", "--yes"});
    QCOMPARE(cli.Finish(60000), 0);
    QCOMPARE(cli.OutLines(), QStringList{"KDR31 FW V1.2.4.0 s/n:KD310042"});
    QVERIFY2(cli.err.contains(
                 "Are you sure to download latest firmware V1.2.4.0 and upload to KDR31? yes"),
             cli.err.constData());
    QCOMPARE(FromBytes(kdr31.device->BootLoader().flashedImage), image + QByteArray(68, '\0'));

    // The device runs the listed version now: nothing more to do.
    Cli again({"upgrade", "--port", kdr31.link, "--online", "--yes"});
    QCOMPARE(again.Finish(30000), 0);
    QVERIFY2(again.err.contains(UpgradeText::AlreadyLatest.toUtf8()), again.err.constData());
}

// Ctrl-C during the upload is Cancel: no block after the one being sent, the finishing command
// still goes out, exit 130.
void TestCli::ctrlCCancelsUpload() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    kdr31.device->SetRebootTime(std::chrono::milliseconds(500));
    QTemporaryDir dir;
    const QString hexPath = dir.filePath("image.hex");
    QFile hex(hexPath);
    QVERIFY(hex.open(QIODevice::WriteOnly));
    hex.write(HexFileOf(TestImage(100 * UploadBlockBytes)));
    hex.close();

    Cli cli(
        {"upgrade", "--port", kdr31.link, "--hex", hexPath, "--image-version", "1.2.4.0", "--yes"});
    QVERIFY(kdr31.device->WaitForFrames(Command::UploadBlock, 3, std::chrono::seconds(20)));
    cli.Interrupt();
    QCOMPARE(cli.Finish(), 130);
    const size_t blocks = kdr31.Frames(Command::UploadBlock);
    QVERIFY2(blocks >= 3 && blocks <= 5, qPrintable(QString::number(blocks)));
    QVERIFY(kdr31.Frames(Command::UploadFinish) >= 1);
    QVERIFY(!kdr31.device->BootLoader().flashed);
    QVERIFY2(cli.err.contains("cancelled"), cli.err.constData());
}

// The readings a poll recorded come back out of export exactly as the poll wrote them; a
// database that cannot be opened is one line on standard error, and the poll goes on.
void TestCli::pollRecordsHistoryForExport() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    QTemporaryDir dir;
    const QString db = dir.filePath("history.sqlite");
    Cli poll({"poll", "--port", kdr31.link, "--count", "3", "--format", "csv", "--db", db});
    QCOMPARE(poll.Finish(), 0);
    QCOMPARE(poll.err, QByteArray());

    const QString today = QDate::currentDate().toString(Qt::ISODate);
    Cli exported({"export", "--db", db, "--from", today, "--to", today, "--serial", "KD310042"});
    QCOMPARE(exported.Finish(), 0);
    QCOMPARE(QString::fromUtf8(exported.out).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts),
             poll.OutLines());
    // A period before the poll: the header alone.
    Cli before({"export", "--db", db, "--from", "2020-01-01", "--to", "2020-01-02T00:00+01:00"});
    QCOMPARE(before.Finish(), 0);
    QCOMPARE(QString::fromUtf8(before.out).trimmed(), ReadingsCsvHeader());

    Cli peak({"peak", "--db", db, "--json", "--capacity-price", "47.5"});
    QCOMPARE(peak.Finish(), 0);
    const QJsonObject report = QJsonDocument::fromJson(peak.out).object();
    QCOMPARE(report.value("serial").toString(), QStringLiteral("KD310042"));
    QCOMPARE(report.value("month").toString(), today.left(7));
    QVERIFY(report.value("peak").isNull()); // three seconds make no complete quarter-hour
    // Twelve months, all missing: nothing is billed, and no cost is made up.
    QCOMPARE(report.value("months").toArray().size(), 12);
    QCOMPARE(report.value("months").toArray().last()["month"].toString(), today.left(7));
    QCOMPARE(report.value("months_counted").toInt(), 0);
    QVERIFY(report.value("billed_peak_w").isNull() && report.value("year_cost_eur").isNull());
    QCOMPARE(report.value("capacity_price_eur_per_kw_year").toDouble(), 47.5);

    Cli unusable({"poll", "--port", kdr31.link, "--count", "3", "--db", dir.path()});
    QCOMPARE(unusable.Finish(), 0);
    QCOMPARE(unusable.OutLines().size(), 3);
    // The problem once, and at the end how many readings the history lost.
    QVERIFY2(unusable.ErrLines().size() == 2 && unusable.err.contains("--no-db") &&
                 unusable.ErrLines().at(1).contains("3 readings could not be written"),
             unusable.err.constData());
}

// Readings reach a subscriber as JSON with the device's values; a settings message without
// --mqtt-allow-settings never reaches the device; a wrong password ends the poll with exit 1.
void TestCli::pollPublishesToMqtt() {
    BrokerAndDevice rig;
    QVERIFY2(rig.Start(1), qPrintable(rig.broker.Error()));
    MqttBroker& broker = rig.broker;
    MqttSubscriber& subscriber = rig.subscriber;
    LinkedDevice& kdr31 = rig.kdr31;

    Cli cli({"poll", "--port", kdr31.link, "--count", "3", "--no-db", "--mqtt", broker.Url()});
    QVERIFY(subscriber.WaitFor("kdr31/KD310042/state", 1, 10s));
    QVERIFY(subscriber.Publish("kdr31/KD310042/set", R"({"interval": 30})", 5s));
    QCOMPARE(cli.Finish(), 0);
    QCOMPARE(cli.err, QByteArray());
    const auto states = subscriber.Messages("kdr31/KD310042/state");
    QCOMPARE(states.size(), size_t(3));
    const QJsonObject state = QJsonDocument::fromJson(states.back().payload).object();
    QCOMPARE(state.value("serial").toString(), QStringLiteral("KD310042"));
    QCOMPARE(state.value("import_power_w").toDouble(), 200.0);
    QCOMPARE(state.value("import_high_wh").toDouble(), 1234.5);
    QCOMPARE(state.value("extern2").toDouble(), 7.0);
    QCOMPARE(subscriber.Last("kdr31/KD310042/availability"), QByteArray("offline"));
    QCOMPARE(kdr31.Frames(Command::Settings), size_t(0));
    QCOMPARE(subscriber.Count("kdr31/KD310042/set/result"), size_t(0));

    MqttBroker guarded(QStringLiteral("kdr31"), QStringLiteral("secret"));
    QVERIFY2(guarded.IsRunning(), qPrintable(guarded.Error()));
    QTemporaryDir dir;
    QFile password(dir.filePath("password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("wrong\n");
    password.close();
    QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    Cli refused({"poll", "--port", kdr31.link, "--no-db", "--mqtt",
                 QStringLiteral("mqtt://kdr31@127.0.0.1:%1").arg(guarded.Port()),
                 "--mqtt-password-file", password.fileName()});
    QCOMPARE(refused.Finish(), 1);
    QVERIFY2(refused.ErrLines().front().contains("refused the user name or password"),
             refused.err.constData());
    // Besides the refusal, at most the count of readings the broker never got.
    QVERIFY2(refused.ErrLines().size() == 1 || refused.ErrLines().at(1).contains("could not be "
                                                                                 "delivered"),
             refused.err.constData());

    // A broker that took the poller and refuses it after a restart (its password changed) ends
    // the poll with 1 too, although readings were delivered.
    QVERIFY(password.open(QIODevice::WriteOnly | QIODevice::Truncate));
    password.write("secret\n");
    password.close();
    Cli accepted({"poll", "--port", kdr31.link, "--no-db", "--mqtt",
                  QStringLiteral("mqtt://kdr31@127.0.0.1:%1").arg(guarded.Port()),
                  "--mqtt-password-file", password.fileName()});
    QVERIFY(accepted.WaitUntil([&] { return accepted.OutLines().size() >= 2; }));
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(guarded.Pid()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QString config = QString::fromUtf8(cmdline.readAll().split('\0').value(2));
    QVERIFY2(config.endsWith("mosquitto.conf"), qPrintable(config));
    QCOMPARE(
        QProcess::execute("mosquitto_passwd",
                          {"-b", QFileInfo(config).dir().filePath("passwords"), "kdr31", "new"}),
        0);
    guarded.Stop();
    QVERIFY(guarded.Start());
    QCOMPARE(accepted.Finish(), 1);
    QVERIFY2(accepted.err.contains("refused the user name or password"), accepted.err.constData());
}

// With --mqtt-allow-settings a settings message goes to the device as kdr31-cli set sends it,
// and the poll follows the new interval; one with the values the device has is answered and not
// sent; answers go out once a second at most. Availability follows the cable, also across a
// broker restart while the device is away.
void TestCli::mqttSettingsAndAvailability() {
    BrokerAndDevice rig;
    QVERIFY2(rig.Start(1), qPrintable(rig.broker.Error()));
    MqttBroker& broker = rig.broker;
    MqttSubscriber& subscriber = rig.subscriber;
    LinkedDevice& kdr31 = rig.kdr31;
    const QString state = "kdr31/KD310042/state";
    const QString availability = "kdr31/KD310042/availability";
    const QString set = "kdr31/KD310042/set";
    const QString result = "kdr31/KD310042/set/result";

    Cli cli(
        {"poll", "--port", kdr31.link, "--no-db", "--mqtt", broker.Url(), "--mqtt-allow-settings"});
    QVERIFY(subscriber.WaitFor(state, 2, 10s));
    QVERIFY(subscriber.Publish(set, R"({"interval": 6, "country": "be"})", 5s));
    QVERIFY(subscriber.WaitFor(result, 1, 10s));
    const QJsonObject taken = QJsonDocument::fromJson(subscriber.Last(result)).object();
    QVERIFY2(taken.value("ok").toBool() && !taken.contains("unchanged"),
             subscriber.Last(result).constData());
    QCOMPARE(kdr31.device->ReceivedFrames(Command::Settings).front().payload,
             (sim::Bytes{6, 2, 5, 1}));
    // At 6 s, no more than one reading in the next 3 s (at 1 s there would be three).
    const size_t afterSet = subscriber.Count(state);
    QTest::qWait(3000);
    QVERIFY(subscriber.Count(state) <= afterSet + 1);

    // The values the device has now, again and again: none is sent, each is answered as
    // unchanged, at most once a second, and the newest answer is never the one left out.
    for (int i = 0; i < 6; ++i) {
        QVERIFY(subscriber.Publish(set, R"({"country": "be", "interval": 6})", 5s));
        QTest::qWait(200);
    }
    QVERIFY(subscriber.Publish(set, R"({"interval": 6})", 5s));
    const auto lastSettings = [&] {
        return QJsonDocument::fromJson(subscriber.Last(result)).object().value("settings");
    };
    QTRY_VERIFY_WITH_TIMEOUT(lastSettings() == QJsonObject({{"interval", 6}}), 5000);
    QCOMPARE(kdr31.Frames(Command::Settings), size_t(1));
    const auto answers = subscriber.Messages(result);
    QVERIFY2(answers.size() >= 2 && answers.size() <= 4,
             qPrintable(QString::number(answers.size())));
    for (size_t i = 1; i < answers.size(); ++i) {
        const QJsonObject answer = QJsonDocument::fromJson(answers[i].payload).object();
        QVERIFY2(answer.value("ok").toBool() && answer.value("unchanged").toBool(),
                 answers[i].payload.constData());
        QVERIFY2(answers[i].at - answers[i - 1].at >= 900ms, "two answers within a second");
    }

    kdr31.Pull();
    QVERIFY(subscriber.WaitForLast(availability, "offline", 10s));
    // The broker restarts while the device is away: the poller, back with the broker, says again
    // that the device is offline, before it listens on the set topic again. It is back once it
    // answers there; what the subscriber has then is the poller's word, not a copy the broker
    // kept.
    broker.Stop();
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    const auto answeredColour = [&] {
        for (const MqttReceived& answer : subscriber.Messages(result))
            if (answer.payload.contains("colour"))
                return true;
        return false;
    };
    QDeadlineTimer deadline(20000);
    while (!answeredColour() && !deadline.hasExpired()) {
        // Lost while either end is still reconnecting; sent again until answered.
        subscriber.Publish(set, R"({"colour": "blue"})", 1s);
        QTest::qWait(500);
    }
    QVERIFY(answeredColour());
    QCOMPARE(subscriber.Last(availability), QByteArray("offline"));
    QVERIFY(kdr31.Start(1));
    QVERIFY(subscriber.WaitForLast(availability, "online", 20s));
    cli.Interrupt();
    QCOMPARE(cli.Finish(), 0);
    QVERIFY(subscriber.WaitForLast(availability, "offline", 5s));
    for (const QString& line : cli.ErrLines())
        QVERIFY2(!line.contains("MQTT") || line.contains("lost the connection to the MQTT broker"),
                 cli.err.constData());
}

// Wrong command lines: exit 2, one line that says what it must, and never the password of an
// --mqtt URL. Each row is named by its command line.
void TestCli::usageErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    const QString secret = QStringLiteral("hunter2");
    const QList<QStringList> wrong = {
        {"info", "--port", "99"}, // the device layer's "no device" state, not a port
        {"info", "--port", "33"},
        {"info", "--port", "0"},
        {"poll", "--port", "1", "--count", "0"},
        {"poll", "--port", "1", "--mqtt", "mqtt://kdr31:" + secret + "@host:99999"},
        {"poll", "--port", "1", "--mqtt", "ftp://kdr31:" + secret + "@host"},
        {"poll", "--port", "1", "--mqtt", "mqtt://kdr31:" + secret + "@host/path"},
        {"info", "--port", "1", "--mqtt", "mqtt://kdr31:" + secret + "@host"},
        {"set", "--port", "1", "--wait", "--interval", "5"},
        {"poll", "--port", "1", "mqtt://kdr31:" + secret + "@host"}, // --mqtt forgotten
        {"poll", "--port", "1", "--peak-target", "4"},               // kW where watts are asked
        {"poll", "--port", "1", "--capacity-price", "45,50"},
        {"peak", "--peak-target", "4000"},
        {"poll", "--port", "1", "--http", "0", "--http-host", "pi.lan:8031"},
        {"poll", "--port", "1", "--http-host", "pi.lan"},
        {"poll", "--port", "1", "--http", "0", "--http-proxy", "127.0.0.1:8443"},
        {"poll", "--port", "1", "--http-proxy", "127.0.0.1"},
        {"peak", "--capacity-price", "47,50"}, // the decimal comma of a Belgian price
        {"peak", "--capacity-price", "nan"},
        {"poll", "--port", "1", "--mqtt-allow-upgrade"},
        {"upgrade", "--port", "1", "--online", "--http-allow-upgrade"},
    };
    for (const QStringList& arguments : wrong)
        QTest::newRow(qPrintable(arguments.join(' '))) << arguments << QString();

    // Secret files that give the secret away stop the poller before a port or a broker is tried:
    // the line names the file and the chmod that mends it. Rows named by file and mode.
    const auto secretFile = [&](const QString& name, QFile::Permissions mode) {
        const QString path = secrets_.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(secret.toUtf8() + "-0123456789abcdef\n") < 0 || !file.setPermissions(mode))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    };
    using P = QFile::Permission;
    const QStringList mqtt{"poll", "--port", "1", "--mqtt", "mqtt://kdr31@127.0.0.1:1"};
    const QStringList http{"poll", "--port", "1", "--http", "0", "--http-allow-settings"};
    const QString password =
        secretFile("mqtt password", P::ReadOwner | P::WriteOwner | P::ReadGroup | P::ReadOther);
    QTest::newRow("poll --mqtt-password-file 'mqtt password' 0644")
        << mqtt + QStringList{"--mqtt-password-file", password}
        << "--mqtt-password-file " + password +
               ": any account may read it (mode 0644), and it "
               "holds a secret; mend it with: chmod 640 '" +
               password + "'";
    const QString anyones =
        secretFile("it's the token", P::ReadOwner | P::WriteOwner | P::ReadGroup | P::WriteGroup |
                                         P::ReadOther | P::WriteOther);
    QTest::newRow("poll --http-token-file \"it's the token\" 0666")
        << http + QStringList{"--http-token-file", anyones}
        << "(mode 0666), and it holds a secret; mend it with: chmod 640 '" +
               secrets_.filePath("it'\\''s the token'");
    // Upgrades over HTTP, as settings, only with the token.
    QTest::newRow("poll --http 0 --http-allow-upgrade")
        << QStringList{"poll", "--port", "1", "--http", "0", "--http-allow-upgrade"}
        << "--http-allow-upgrade needs --http-token-file FILE";
    const QString groupWritable = secretFile("token", P::ReadOwner | P::WriteOwner | P::WriteGroup);
    QTest::newRow("poll --http-token-file token 0620")
        << http + QStringList{"--http-token-file", groupWritable}
        << "others than its owner may change it (mode 0620), and it holds a secret; mend it "
           "with: chmod 600";
    // From the service's configuration file: the file and line that named it.
    const QString config = secrets_.filePath("ttyUSB0.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("mqtt = mqtt://kdr31@127.0.0.1:1\nmqtt-password-file = " +
                   secretFile("other", P::ReadOwner | P::WriteOwner | P::ReadOther).toUtf8()) < 0)
        qFatal("cannot write %s", qPrintable(config));
    QTest::newRow("poll --config ttyUSB0.conf, its password file 0604")
        << QStringList{"poll", "--port", "1", "--config", config}
        << config + ":2: --mqtt-password-file " + secrets_.filePath("other") +
               ": any account may read it (mode 0604), and it holds a secret; mend it with: "
               "chmod 600";
}

void TestCli::usageErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    Cli cli(arguments);
    QCOMPARE(cli.Finish(), 2);
    QVERIFY2(cli.ErrLines().size() == 1, cli.err.constData());
    QVERIFY2(!cli.err.contains("hunter2"), cli.err.constData());
    QVERIFY2(cli.err.contains(said.toUtf8()), cli.err.constData());
    QCOMPARE(cli.out, QByteArray());
}

// A device that asks for an interval of 0 s is polled every 5 s, as the window polls it; a
// reader that goes away (poll | head -1) ends the poll like Ctrl-C, with every reading taken
// also in the history.
void TestCli::pollHoldsItsIntervalAndEndsAtAClosedPipe() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(0));
    QTemporaryDir dir;
    const QString db = dir.filePath("history.sqlite");
    Cli cli({"-c",
             "set -o pipefail; \"$KDR31_CLI\" poll --port \"$0\" --db \"$1\" --format json | "
             "head -1",
             kdr31.link, db},
            true, QStringLiteral("/bin/bash"));
    QCOMPARE(cli.Finish(20000), 0);
    QCOMPARE(cli.OutLines().size(), 1);
    QVERIFY2(cli.err.isEmpty(), cli.err.constData());
    // The first line went to head; the second reading found the pipe closed, and ended the poll.
    QCOMPARE(kdr31.Frames(Command::Readings), size_t(2));
    const auto times = kdr31.device->ReceivedFrames(Command::Readings);
    const auto spacing = times.back().at - times.front().at;
    QVERIFY2(spacing >= 4500ms && spacing < 6000ms,
             qPrintable(QString::number(
                 std::chrono::duration_cast<std::chrono::milliseconds>(spacing).count())));
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    Cli exported({"export", "--db", db, "--from", today, "--to", today});
    QCOMPARE(exported.Finish(), 0);
    QCOMPARE(
        QString::fromUtf8(exported.out).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).size(),
        3); // the header and both readings
}

// At boot the adapter may come later than the poller: with --wait it waits, says so once, and
// polls when the device appears; without it, the poll ends at once with 1.
void TestCli::pollWaitsForALateDevice() {
    LinkedDevice kdr31;
    Cli absent({"poll", "--port", kdr31.link, "--no-db", "--count", "1"});
    QCOMPARE(absent.Finish(), 1);
    QVERIFY2(absent.err.startsWith("kdr31-cli: there is no device " + kdr31.link.toUtf8()),
             absent.err.constData());

    Cli cli({"poll", "--port", kdr31.link, "--no-db", "--count", "1", "--wait"});
    QVERIFY2(cli.WaitUntil([&] { return cli.err.contains("waiting"); }), cli.err.constData());
    QTest::qWait(2500);
    QVERIFY(kdr31.Start(1));
    QCOMPARE(cli.Finish(40000), 0);
    QCOMPARE(cli.OutLines().size(), 1);
    QVERIFY2(cli.OutLines().front().contains("  import 200 W") && !cli.out.contains("implausible"),
             cli.out.constData());
    QVERIFY2(cli.ErrLines().size() == 2 && cli.ErrLines().at(1).contains("found the KDR31"),
             cli.err.constData());

    // An unmapped port (fewer ports present) is named plainly, without empty brackets.
    qunsetenv("KDR31_COM31");
    Cli unmapped({"info", "--port", "31"});
    MapPorts({});
    QCOMPARE(unmapped.Finish(), 1);
    QVERIFY2(unmapped.err.contains("there is no serial port COM31:") &&
                 !unmapped.err.contains("()"),
             unmapped.err.constData());
}

// Ctrl-C ends scan, info and set as it ends poll; set finishes a settings command already sent,
// and reads the settings back.
void TestCli::ctrlCEndsEveryCommand() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    kdr31.device->SetFault(Command::Identify, sim::Fault::Late);
    kdr31.device->SetLateDelay(3000ms);
    for (const QStringList& arguments :
         {QStringList{"info", "--port", kdr31.link},
          QStringList{"set", "--port", kdr31.link, "--interval", "20"}}) {
        Cli cli(arguments);
        QVERIFY(kdr31.device->WaitForFrames(Command::Identify, 1, 5s));
        QElapsedTimer timer;
        timer.start();
        cli.Interrupt();
        QCOMPARE(cli.Finish(), 130);
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        kdr31.device->ClearReceived();
    }
    QCOMPARE(kdr31.Frames(Command::Settings), size_t(0));

    // Slow, but within the transaction's 0.3 s: Ctrl-C while the settings are read back.
    kdr31.device->SetLateDelay(250ms);
    Cli set({"set", "--port", kdr31.link, "--interval", "20"});
    QVERIFY(kdr31.device->WaitForFrames(Command::Identify, 2, 5s));
    set.Interrupt();
    QCOMPARE(set.Finish(), 130);
    QCOMPARE(set.ErrLines(), QStringList{"kdr31-cli: cancelled"});
    QCOMPARE(kdr31.device->Settings().interval, std::uint8_t(20));
}

// A broker that never accepted the poller got nothing: the poll says how many readings it could
// not deliver (they are in the history) and ends with 1, without the password in any line.
void TestCli::nothingDeliveredIsAFailure() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    Cli cli({"poll", "--port", kdr31.link, "--count", "1", "--mqtt",
             "mqtt://wrong:hunter2@127.0.0.1:1"});
    QCOMPARE(cli.Finish(), 1);
    QVERIFY2(cli.err.contains("1 readings could not be delivered") &&
                 cli.err.contains("in the history") && !cli.err.contains("hunter2"),
             cli.err.constData());
    QCOMPARE(cli.OutLines().size(), 1);
}

// systemctl stop sends SIGTERM: readings that wait for a stalled broker still reach it, once it
// answers within the drain time, and the poll ends with 0 and "offline".
void TestCli::sigtermDeliversTheQueue() {
    BrokerAndDevice rig;
    QVERIFY2(rig.Start(1), qPrintable(rig.broker.Error()));
    MqttBroker& broker = rig.broker;
    MqttSubscriber& subscriber = rig.subscriber;
    LinkedDevice& kdr31 = rig.kdr31;
    Cli cli({"poll", "--port", kdr31.link, "--no-db", "--format", "json", "--mqtt", broker.Url()});
    QVERIFY(subscriber.WaitFor("kdr31/KD310042/state", 1, 10s));
    ::kill(pid_t(broker.Pid()), SIGSTOP);
    QVERIFY(cli.WaitUntil([&] { return cli.OutLines().size() >= 4; }));
    ::kill(pid_t(cli.process.processId()), SIGTERM);
    QTest::qWait(1000);
    ::kill(pid_t(broker.Pid()), SIGCONT);
    QCOMPARE(cli.Finish(), 0);
    QVERIFY2(subscriber.WaitFor("kdr31/KD310042/state", size_t(cli.OutLines().size()), 5s),
             cli.err.constData());
    QVERIFY(subscriber.WaitForLast("kdr31/KD310042/availability", "offline", 5s));
}

// A settings message may come at any moment of the interval, also while a reading is on its
// way: each is answered (taken, or replaced by a newer one), the newest is what the device ends
// with, at most one settings exchange goes out per interval, and the readings keep coming.
void TestCli::settingsAtEveryPhaseOfTheInterval() {
    BrokerAndDevice rig;
    QVERIFY2(rig.Start(5), qPrintable(rig.broker.Error()));
    MqttBroker& broker = rig.broker;
    MqttSubscriber& subscriber = rig.subscriber;
    LinkedDevice& kdr31 = rig.kdr31;
    const QString state = "kdr31/KD310042/state";
    Cli cli(
        {"poll", "--port", kdr31.link, "--no-db", "--mqtt", broker.Url(), "--mqtt-allow-settings"});
    QVERIFY(subscriber.WaitFor(state, 1, 10s));
    constexpr int Messages = 10;
    for (int divider = 1; divider <= Messages; ++divider) {
        // 0.55 s apart: the messages fall at every phase of the 5-second interval.
        QTest::qWait(550);
        QVERIFY(subscriber.Publish("kdr31/KD310042/set",
                                   QStringLiteral(R"({"divider": %1})").arg(divider).toUtf8(), 5s));
    }
    // Older messages may be answered as replaced, or not at all once a newer one came; the newest
    // is taken.
    const auto newest = [&] {
        const QJsonObject result =
            QJsonDocument::fromJson(subscriber.Last("kdr31/KD310042/set/result")).object();
        return result.value("ok").toBool() &&
               result.value("settings").toObject().value("divider").toInt() == Messages;
    };
    QTRY_VERIFY_WITH_TIMEOUT(newest(), 15000);
    // Replaced ones too are answered at most once a second.
    const auto answers = subscriber.Messages("kdr31/KD310042/set/result");
    for (size_t i = 1; i < answers.size(); ++i)
        QVERIFY2(answers[i].at - answers[i - 1].at >= 900ms, "two answers within a second");
    const size_t settingsSent = kdr31.Frames(Command::Settings);
    const size_t readings = subscriber.Count(state);
    QVERIFY2(subscriber.WaitFor(state, readings + 2, 12s), cli.err.constData());
    QCOMPARE(kdr31.Frames(Command::Settings), settingsSent);
    // Just after a reading, Ctrl-C ends the poll at once, not at the next interval.
    QElapsedTimer stopping;
    stopping.start();
    cli.Interrupt();
    QCOMPARE(cli.Finish(), 0);
    QVERIFY2(stopping.elapsed() < 2500, qPrintable(QString::number(stopping.elapsed())));

    const auto sent = kdr31.device->ReceivedFrames(Command::Settings);
    QVERIFY(!sent.empty());
    // What was not given keeps the device's values: 5 s, the Netherlands, protocol 5.
    QCOMPARE(sent.back().payload, (sim::Bytes{5, 1, 5, std::uint8_t(Messages)}));
    for (size_t i = 1; i < sent.size(); ++i)
        QVERIFY2(sent[i].at - sent[i - 1].at >= 4500ms, "two settings exchanges in one interval");
    // No reading waited longer than the interval and one settings exchange.
    const auto polled = kdr31.device->ReceivedFrames(Command::Readings);
    for (size_t i = 1; i < polled.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(polled[i].at - polled[i - 1].at);
        QVERIFY2(gap < 6500ms, qPrintable(QString::number(gap.count())));
    }
}

namespace {

QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The period is [--from, --to): a reading on the --to millisecond belongs to the next export.
// The file appears only when the export succeeded: a failed one leaves the previous file as it
// was, and no part of a new one beside it.
void TestCli::exportToAFile() {
    QTemporaryDir dir;
    const QString db = dir.filePath("history.sqlite");
    const qint64 from =
        QDateTime::fromString("2026-12-07T10:00:00+01:00", Qt::ISODate).toMSecsSinceEpoch();
    const qint64 to = from + 3600'000;
    {
        HistoryStore store;
        QVERIFY(store.Open(db));
        std::vector<Reading> readings;
        for (const qint64 time : {from - 1, from, to - 1, to}) {
            Reading reading;
            reading.row.time = time;
            reading.row.state = ReadingsRow::Received;
            reading.serial = QStringLiteral("KD310042");
            readings.push_back(reading);
        }
        QVERIFY(store.Insert(readings));
    }
    QVERIFY(QDir(dir.path()).mkdir("out"));
    const QString output = dir.filePath("out/period.csv");
    QVERIFY(WriteFile(output, "previous\n"));
    const QStringList period{"--from",   "2026-12-07T10:00:00+01:00",
                             "--to",     "2026-12-07T11:00:00+01:00",
                             "--output", output};

    const QString damaged = dir.filePath("damaged.sqlite");
    QVERIFY(WriteFile(damaged, QByteArray(4096, 'x')));
    Cli failed(QStringList{"export", "--db", damaged} + period);
    QCOMPARE(failed.Finish(), 1);
    QVERIFY2(failed.err.contains("damaged"), failed.err.constData());
    QCOMPARE(Contents(output), QByteArray("previous\n"));
    QCOMPARE(QDir(dir.filePath("out")).entryList(QDir::Files | QDir::Hidden),
             QStringList{"period.csv"});

    Cli exported(QStringList{"export", "--db", db} + period);
    QCOMPARE(exported.Finish(), 0);
    const QStringList lines =
        QString::fromUtf8(Contents(output)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[1].section(',', 0, 0), IsoLocalTime(from));
    QCOMPARE(lines[2].section(',', 0, 0), IsoLocalTime(to - 1));
}

// debug-log --output replaces the file only with a log: not when the port cannot be opened,
// and with --follow, Ctrl-C keeps everything read.
void TestCli::debugLogKeepsTheFileUntilThereIsALog() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(10));
    const QByteArray text = "12:00:01 P1 telegram ok\r\n";
    kdr31.device->SetDebugLog(sim::Bytes(text.begin(), text.end()));
    const QString output = kdr31.dir.filePath("debug.log");
    QVERIFY(WriteFile(output, "previous\n"));

    Cli absent({"debug-log", "--port", kdr31.dir.filePath("absent"), "--output", output});
    QCOMPARE(absent.Finish(), 1);
    QCOMPARE(Contents(output), QByteArray("previous\n"));

    Cli follow({"debug-log", "--follow", "--port", kdr31.link, "--output", output});
    QVERIFY(kdr31.device->WaitForFrames(Command::DebugLog, 2, std::chrono::seconds(20)));
    QTest::qWait(200);
    follow.Interrupt();
    QCOMPARE(follow.Finish(), 0);
    const QByteArray log = Contents(output);
    QVERIFY2(log.size() >= 2 * text.size() && log.size() % text.size() == 0 && log.startsWith(text),
             log.constData());
    QCOMPARE(log.count(text), log.size() / text.size());
}

// The service's configuration file: a value with a blank in it (the password file, which its
// group may read), a switch, the command line over the file, and a bad line named by file and
// line.
void TestCli::pollReadsConfigFile() {
    MqttBroker broker; // anonymous: it takes any password, so a wrong path is what fails
    QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
    MqttSubscriber subscriber(broker.Port(), "kdr31/KD310042/state");
    QVERIFY(subscriber.WaitSubscribed(5s));
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    QTemporaryDir dir;
    QFile password(dir.filePath("mqtt password"));
    QVERIFY(password.open(QIODevice::WriteOnly));
    password.write("secret\n");
    password.close();
    // As the service keeps it: root:kdr31, 0640; the group may read it.
    QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString configPath = dir.filePath("ttyUSB0.conf");
    const auto writeConfig = [&](const QByteArray& text) {
        QFile config(configPath);
        return config.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               config.write(text) == text.size();
    };
    QVERIFY(writeConfig("# the broker\n"
                        "mqtt = mqtt://kdr31@127.0.0.1:" +
                        QByteArray::number(broker.Port()) +
                        "\n"
                        "  mqtt-password-file=  " +
                        password.fileName().toUtf8() +
                        "  \r\n"
                        "\n"
                        "no-db\n"
                        "count = 5\n"));

    Cli cli({"poll", "--config", configPath, "--port", kdr31.link, "--count", "2"});
    QCOMPARE(cli.Finish(), 0);
    QVERIFY2(cli.err.isEmpty(), cli.err.constData());
    QCOMPARE(cli.OutLines().size(), 2);
    QVERIFY(subscriber.WaitFor("kdr31/KD310042/state", 2, 5s));

    // A bad value and an unknown key: nothing is polled, and the message points at the line.
    for (const QByteArray& bad : {QByteArray("format = xml\n"), QByteArray("colour = blue\n"),
                                  QByteArray("mqtt-prefix\n")}) {
        QVERIFY(writeConfig("no-db\n# below\n" + bad));
        Cli refused({"poll", "--config", configPath, "--port", kdr31.link});
        QCOMPARE(refused.Finish(), 2);
        QVERIFY2(refused.err.contains((configPath + QStringLiteral(":3: ")).toUtf8()),
                 refused.err.constData());
    }
    QCOMPARE(kdr31.Frames(Command::Readings), size_t(2));
}

// What the command line cannot show of the readings service, in this process: the first exit
// code given wins, also over a step that ends the loop; attempts to find a device double; the
// interval is held to 5-60 s; a replaced settings request is answered; settings not given keep
// the device's values, held to what the device accepts.
void TestCli::servicePartsInProcess() {
    LinkedDevice kdr31;
    QVERIFY(kdr31.Start(1));
    {
        Kdr31Device device;
        device.SetDevicePathOverride(kdr31.link);
        QCOMPARE(device.Connect(1), ConnectOutcome::Connected);
        DeviceLoop loop(device, 1);
        // A sink that fails at the last reading of a --count, then Ctrl-C.
        QCOMPARE(loop.Run([] { return 100; },
                          [&] {
                              loop.Stop(1);
                              loop.Stop(0);
                              return DeviceLoop::Step::Done;
                          }),
                 1);
    }
    {
        Kdr31Device device;
        device.SetDevicePathOverride(kdr31.dir.filePath(QStringLiteral("absent")));
        DeviceLoop loop(device, 1);
        QList<int> next;
        QObject::connect(&loop, &DeviceLoop::AttemptFailed, &loop, [&] {
            next << loop.NextAttemptMs();
            if (next.size() == 2)
                loop.Stop(0);
        });
        QCOMPARE(loop.Run([] { return 100; }, [] { return DeviceLoop::Step::Failed; }), 0);
        QCOMPARE(next, (QList<int>{2000, 4000}));
    }

    Kdr31Device device;
    device.SetDevicePathOverride(kdr31.link);
    const auto identifyAs = [&](int interval, int divider, int country = 1) {
        sim::DeviceSettings settings;
        settings.interval = std::uint8_t(interval);
        settings.divider = std::uint8_t(divider);
        settings.country = std::uint8_t(country);
        kdr31.device->SetSettings(settings);
        device.Disconnect();
        return device.Connect(1) == ConnectOutcome::Connected;
    };
    // The device's interval (s) and the poll's (ms), with the tests' floor of 1 s.
    for (const auto& [interval, ms] : std::vector<std::pair<int, int>>{{0, 1000},
                                                                       {3, 3000},
                                                                       {5, 5000},
                                                                       {59, 59000},
                                                                       {60, 60000},
                                                                       {61, 60000},
                                                                       {255, 60000}}) {
        QVERIFY(identifyAs(interval, 1));
        QCOMPARE(ReadingsService(device, 1, {0, false, 1000}).IntervalMs(), ms);
    }
    QVERIFY(identifyAs(0, 1));
    QCOMPARE(ReadingsService(device, 1).IntervalMs(), 5000);

    // The capacity figures of a reading are worked out once and handed to every sink as one
    // object, the reading's own.
    {
        ReadingsService polled(device, 1, {2, false, 100});
        struct Keep : ReadingSink {
            std::vector<Reading> seen;
            void Take(const Reading& r) override { seen.push_back(r); }
        } a, b;
        polled.AddSink(&a);
        polled.AddSink(&b);
        QCOMPARE(polled.Run(), 0);
        QCOMPARE(b.seen.size(), size_t(2));
        for (size_t i = 0; i < 2; ++i) {
            QVERIFY(a.seen[i].capacity && a.seen[i].capacity == b.seen[i].capacity);
            QCOMPARE(a.seen[i].capacity->time, a.seen[i].row.time);
        }
    }

    ReadingsService service(device, 1);
    std::vector<SettingsAnswer> answers(3);
    std::vector<int> answered(3);
    const auto answer = [&](size_t n) {
        return [&, n](const SettingsAnswer& given) {
            answers[n] = given;
            ++answered[n];
        };
    };
    SettingsRequest request;
    request.divider = 2;
    service.RequestSettings(request, SettingsSource::Mqtt, answer(0));
    service.RequestSettings(request, SettingsSource::Mqtt, answer(1));
    QCOMPARE(service.SettingsWaiting(), 1);
    QCOMPARE(answers[0].kind, SettingsAnswer::Replaced);
    QVERIFY2(answers[0].refusals.size() == 1 && answers[0].refusals.front().contains("replaced"),
             qPrintable(answers[0].refusals.join('|')));
    QCOMPARE(answered, (std::vector<int>{1, 0, 0}));
    // The device's own divider: answered at once and never sent, and the older request, which
    // would have changed it after all, is replaced.
    request.divider = 1;
    service.RequestSettings(request, SettingsSource::Mqtt, answer(2));
    QCOMPARE(answered, (std::vector<int>{1, 1, 1}));
    QCOMPARE(answers[1].kind, SettingsAnswer::Replaced);
    QCOMPARE(answers[2].kind, SettingsAnswer::Unchanged);
    QCOMPARE(service.SettingsWaiting(), 0);
    request.divider = 3;

    // Out-of-range values the device reports are brought into its range; given ones are sent.
    for (const auto& [interval, divider, country, sent] :
         std::vector<std::tuple<int, int, int, sim::Bytes>>{
             {0, 0, 1, {5, 1, 5, 3}}, {90, 12, 1, {60, 1, 5, 3}}, {10, 1, 2, {10, 2, 5, 3}}}) {
        QVERIFY(identifyAs(interval, divider, country));
        kdr31.device->ClearReceived();
        QCOMPARE(ChangeSettings(device, 1, request).kind, SettingsOutcome::Taken);
        QCOMPARE(kdr31.device->ReceivedFrames(Command::Settings).front().payload, sent);
    }
}

QTEST_MAIN(TestCli)
#include "test_cli.moc"
