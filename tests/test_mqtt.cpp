// Publishing to MQTT against a real Mosquitto broker on 127.0.0.1: readings as JSON, Home
// Assistant discovery, availability and the last will, the broker going away and coming back,
// a full queue, a wrong password, and settings requests with and without permission.

#include "mqtt/MqttOptions.h"
#include "mqtt/MqttPublisher.h"
#include "poller/ReadingsFanOut.h"
#include "support/MqttBroker.h"
#include "support/ProcessUsage.h"

#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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
        // Bad URLs with a password ("hunter2"): the reason names the URL, never the password.
        QTest::newRow("password, bad port")
            << QStringList{"--mqtt", "mqtt://me:hunter2@b:99999"} << int(S::Invalid)
            << "--mqtt mqtt://me:***@b:99999: not a URL";
        QTest::newRow("password, path")
            << QStringList{"--mqtt", "mqtt://me:hunter2@b/x"} << int(S::Invalid) << "a path";
        QTest::newRow("password, other scheme")
            << QStringList{"--mqtt", "http://me:hunter2@b"} << int(S::Invalid) << "http://me:***@b";
        QTest::newRow("password, no scheme")
            << QStringList{"--mqtt", "me:hunter2@b"} << int(S::Invalid) << "me:***@b";
        QTest::newRow("password, no host")
            << QStringList{"--mqtt", "mqtt://me:hunter2"} << int(S::Invalid) << "mqtt://me:***";
        QTest::newRow("password with a slash")
            << QStringList{"--mqtt", "mqtt://me:hun/ter2@b"} << int(S::Invalid) << "me:***@b";
        QTest::newRow("password, no user") << QStringList{"--mqtt", "mqtt://:hunter2@b"}
                                           << int(S::Invalid) << "a password without a user";
        QTest::newRow("password, query")
            << QStringList{"--mqtt", "mqtts://me:hunter2@b?x=1"} << int(S::Invalid) << "a query";
        QTest::newRow("password, and a file")
            << QStringList{"--mqtt", "mqtt://me:hunter2@b", "--mqtt-password-file", "/f"}
            << int(S::Invalid) << "not both";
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
        QVERIFY2(!error.contains("hunter") && !error.contains("ter2"), qPrintable(error));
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
        Reading implausible = full; // a counter lower than before: no value goes out
        implausible.implausible = true;
        for (const Reading& reading : {full, failed, partial, implausible})
            publisher.Publish(reading);

        const QString state = "kdr31/A1B2C3D4/state";
        QTRY_COMPARE_WITH_TIMEOUT(device.Count(state), size_t(4), 5000);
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
        QCOMPARE(Json(states[3].payload), (QJsonObject{{"time", IsoLocalTime(full.row.time)},
                                                       {"serial", "A1B2C3D4"},
                                                       {"status", "implausible"}}));

        // Across a quarter-hour's start at a steady 1800 W (readings of times to come), through
        // the readings fan-out as the poller hands them: once the quarter has a reading on each
        // side of its start, the state carries its figures. A household target of 1 kW puts the
        // warning on; a month of the history at 3.2 kW is the bill's only one.
        const QTimeZone zone = QTimeZone::systemTimeZone();
        const qint64 boundary = QuarterStart(full.row.time, zone) + 30 * 60'000;
        struct ToPublisher : ReadingSink {
            MqttPublisher& publisher;
            explicit ToPublisher(MqttPublisher& p) : publisher(p) {}
            void Take(const Reading& reading) override { publisher.Publish(reading); }
        } sink(publisher);
        ReadingsFanOut fanOut(zone);
        fanOut.Add(&sink);
        fanOut.SetCapacityOptions({1000.0, std::nullopt});
        fanOut.SetCapacitySeeder([](const QString&, qint64 now) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(now).date().addMonths(-2);
            CapacitySeed seed;
            seed.year = QDateTime::fromMSecsSinceEpoch(now).date().year();
            seed.month = QDateTime::fromMSecsSinceEpoch(now).date().month();
            seed.earlier = {{day.year(), day.month(), 3200.0}};
            return std::optional<CapacitySeed>(seed);
        });
        Reading steady = full;
        for (int i = -6; i <= 6; ++i) {
            steady.row.time = boundary + i * 10'000;
            steady.row.fields[0] = 1800;
            steady.row.fields[1] = float(1'000'000 + (i + 6) * 5); // 5 Wh in 10 s
            steady.row.fields[2] = 0;
            fanOut.Hand(steady.row, steady.serial);
        }
        QTRY_COMPARE_WITH_TIMEOUT(device.Count(state), size_t(4 + 13), 5000);
        const QJsonObject live = Json(device.Messages(state).back().payload);
        QCOMPARE(live["quarter_hour_average_power_w"].toDouble(), 1800.0);
        QCOMPARE(live["quarter_hour_forecast_power_w"].toDouble(), 1800.0);
        QVERIFY(!live.contains("month_peak_power_w")); // no quarter of the month is complete
        QCOMPARE(live["capacity_threshold_w"].toDouble(), 1000.0);
        QCOMPARE(live["peak_warning"], QJsonValue(true));
        QCOMPARE(live["billed_peak_w"].toDouble(), 3200.0);
        // 1 kW over the quarter less the 30 Wh of its first minute, over the 14 minutes left,
        // less the 1800 W drawn now.
        const double headroom = DeviceNumber((250.0 - 30.0) / (14.0 / 60) - 1800.0);
        QCOMPARE(live["capacity_headroom_w"].toDouble(), headroom);
        QCOMPARE(live["capacity_headroom_w"].toDouble(),
                 DeviceNumber(*fanOut.Capacity()->headroomW));
        const QJsonObject before = Json(device.Messages(state)[4 + 5].payload);
        QVERIFY(!before.contains("quarter_hour_average_power_w"));
        QCOMPARE(before["peak_warning"], QJsonValue(false));

        QCOMPARE(device.Last("kdr31/A1B2C3D4/availability"), QByteArray("online"));
        publisher.SetDeviceAvailable(false);
        QTRY_COMPARE(device.Last("kdr31/A1B2C3D4/availability"), QByteArray("offline"));

        // A subscriber that comes later still finds every config: they are retained. (The
        // firmware's update entity has its own test, test_service_upgrade.)
        MqttSubscriber homeAssistant(broker.Port(), "homeassistant/#");
        QVERIFY(homeAssistant.WaitFor({}, ReadingsFieldCount + 5 + 1, 5000ms));
        std::vector<MqttReceived> configs = homeAssistant.Messages();
        configs.erase(std::remove_if(configs.begin(), configs.end(),
                                     [](const MqttReceived& m) {
                                         return m.topic.startsWith("homeassistant/update/");
                                     }),
                      configs.end());
        // And the capacity tariff's four in kW and its warning.
        QCOMPARE(configs.size(), size_t(ReadingsFieldCount + 5));
        // Every field of every config, as Home Assistant reads it: what the energy dashboard
        // accepts (energy and gas as increasing totals, power as a measurement), the
        // differences without statistics, and availability words that match ours.
        struct Expected {
            const char* name;
            const char* deviceClass;
            const char* stateClass;
            const char* unit;
            const char* icon;
        };
        const std::map<QString, Expected> expected = {
            {"import_power_w", {"Import power", "power", "measurement", "W", ""}},
            {"import_high_wh", {"Import high tariff", "energy", "total_increasing", "Wh", ""}},
            {"import_low_wh", {"Import low tariff", "energy", "total_increasing", "Wh", ""}},
            {"import_diff_wh", {"Import difference", "energy", "", "Wh", ""}},
            {"export_power_w", {"Export power", "power", "measurement", "W", ""}},
            {"export_high_wh", {"Export high tariff", "energy", "total_increasing", "Wh", ""}},
            {"export_low_wh", {"Export low tariff", "energy", "total_increasing", "Wh", ""}},
            {"export_diff_wh", {"Export difference", "energy", "", "Wh", ""}},
            {"gas_m3", {"Gas", "gas", "total_increasing", "m\u00b3", ""}},
            {"gas_diff_m3", {"Gas difference", "gas", "", "m\u00b3", ""}},
            {"tariff", {"Tariff", "", "", "", "mdi:clock-outline"}},
            {"extern1", {"Pulse input 1", "", "total_increasing", "", "mdi:counter"}},
            {"extern2", {"Pulse input 2", "", "total_increasing", "", "mdi:counter"}},
        };
        const QJsonObject deviceBlock{{"identifiers", QJsonArray{"kdr31_A1B2C3D4"}},
                                      {"name", "KDR31 A1B2C3D4"},
                                      {"model", "KDR31"},
                                      {"serial_number", "A1B2C3D4"},
                                      {"sw_version", "1.2.4.0"}};
        // The capacity tariff's entities: each template reads the state message's own field of
        // its figure and no other ("unknown" in Home Assistant otherwise).
        const std::map<QString, std::pair<QString, QString>> capacity = {
            {"quarter_hour_average",
             {"Quarter-hour average power", "quarter_hour_average_power_w"}},
            {"month_peak", {"Month's quarter-hour peak", "month_peak_power_w"}},
            {"capacity_headroom", {"Capacity headroom", "capacity_headroom_w"}},
            {"billed_peak", {"Billed capacity peak", "billed_peak_w"}},
            {"peak_warning", {"Peak warning", "peak_warning"}},
        };
        std::set<QString> fields;
        std::set<QString> capacitySeen;
        for (const MqttReceived& message : configs) {
            QVERIFY(message.retained);
            const QStringList levels = message.topic.split('/');
            QCOMPARE(levels.size(), 5); // homeassistant/<component>/<node>/<field>/config
            QCOMPARE(levels[0], "homeassistant");
            const QString field = levels[3];
            QCOMPARE(levels[1], field == "peak_warning" ? "binary_sensor" : "sensor");
            QCOMPARE(levels[2], "kdr31_A1B2C3D4");
            QCOMPARE(levels[4], "config");
            QJsonParseError parseError{};
            const QJsonObject config =
                QJsonDocument::fromJson(message.payload, &parseError).object();
            QCOMPARE(parseError.error, QJsonParseError::NoError);
            if (capacity.count(field)) {
                capacitySeen.insert(field);
                const QString template_ = config["value_template"].toString();
                QJsonObject wanted{
                    {"name", capacity.at(field).first},
                    {"unique_id", "kdr31_A1B2C3D4_" + field},
                    {"state_topic", state},
                    {"value_template", template_},
                    {"availability_topic", "kdr31/A1B2C3D4/availability"},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"},
                    {"qos", 1},
                    {"device", deviceBlock},
                };
                if (field == "peak_warning") {
                    // A problem while on, so an automation can send it to a phone.
                    wanted.insert("device_class", "problem");
                    wanted.insert("payload_on", "ON");
                    wanted.insert("payload_off", "OFF");
                    QVERIFY2(template_.contains("'ON' if value_json.peak_warning else 'OFF'"),
                             qPrintable(template_));
                } else {
                    // In kW, from the state's W.
                    wanted.insert("device_class", "power");
                    wanted.insert("state_class", "measurement");
                    wanted.insert("unit_of_measurement", "kW");
                    QVERIFY2(template_.contains(QStringLiteral("(value_json.%1 / 1000)")
                                                    .arg(capacity.at(field).second)),
                             qPrintable(template_));
                }
                QCOMPARE(config, wanted);
                QSet<QString> read;
                static const QRegularExpression member(QStringLiteral("value_json\\.(\\w+)"));
                for (const auto& match : member.globalMatch(template_))
                    read.insert(match.captured(1));
                QCOMPARE(read, QSet<QString>{capacity.at(field).second});
                // The state message carries that field.
                QVERIFY2(live.contains(capacity.at(field).second) || field == "month_peak",
                         qPrintable(field));
                continue;
            }
            QVERIFY2(expected.count(field), qPrintable(field));
            fields.insert(field);
            const Expected& want = expected.at(field);
            QJsonObject wanted{
                {"name", want.name},
                {"unique_id", "kdr31_A1B2C3D4_" + field},
                {"state_topic", state},
                {"value_template", QStringLiteral("{{ value_json.%1 if value_json.status == 'ok' "
                                                  "and value_json.%1 is defined else None }}")
                                       .arg(field)},
                {"availability_topic", "kdr31/A1B2C3D4/availability"},
                {"payload_available", "online"},
                {"payload_not_available", "offline"},
                {"qos", 1},
                {"device", deviceBlock},
            };
            if (*want.deviceClass)
                wanted.insert("device_class", want.deviceClass);
            if (*want.stateClass)
                wanted.insert("state_class", want.stateClass);
            if (*want.unit)
                wanted.insert("unit_of_measurement", QString::fromUtf8(want.unit));
            if (*want.icon)
                wanted.insert("icon", want.icon);
            QCOMPARE(config, wanted);
        }
        QCOMPARE(fields.size(), size_t(ReadingsFieldCount));
        QCOMPARE(capacitySeen.size(), capacity.size());
    }

    void lastWillWhenThePollerIsKilled() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/WILL0001/#");
        QVERIFY(subscriber.WaitSubscribed(5s));
        QProcess poller;
        // A poller where the clocks are not UTC: its times carry the zone's offset.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TZ", "Europe/Brussels");
        poller.setProcessEnvironment(environment);
        poller.start(KDR31_MQTT_FEED,
                     {"--mqtt", broker.Url(), "--serial", "WILL0001", "--every", "50"});
        QVERIFY(subscriber.WaitForLast("kdr31/WILL0001/availability", "online", 5s));
        QVERIFY(subscriber.WaitFor("kdr31/WILL0001/state", 2, 5s));
        const QString time =
            Json(subscriber.Messages("kdr31/WILL0001/state")[0].payload)["time"].toString();
        QVERIFY2(time.endsWith("+01:00") || time.endsWith("+02:00"), qPrintable(time));
        QVERIFY(QDateTime::fromString(time, Qt::ISODate).isValid());
        poller.kill(); // SIGKILL: no goodbye, only the will
        QVERIFY(poller.waitForFinished(5000));
        QVERIFY(subscriber.WaitForLast("kdr31/WILL0001/availability", "offline", 5s));
        // Whoever looks later (Home Assistant after a restart) finds "offline" kept.
        MqttSubscriber late(broker.Port(), "kdr31/WILL0001/availability");
        QVERIFY(late.WaitFor("kdr31/WILL0001/availability", 1, 5s));
        const auto kept = late.Messages("kdr31/WILL0001/availability");
        QCOMPARE(kept.back().payload, QByteArray("offline"));
        QVERIFY(kept.back().retained);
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
        const QByteArray said = poller.readAllStandardError();
        QVERIFY2(said.contains("not authorised"), said.constData());
        QVERIFY2(!said.contains("secret"), said.constData());

        // Refused for good: Stop does not wait out its drain time for a broker that said no,
        // and reports every reading as undelivered.
        {
            MqttOptions wrong = OptionsFor(broker);
            wrong.user = "meter";
            wrong.password = "wrong secret";
            MqttPublisher refused(wrong, "AUTH0001", {});
            QStringList texts;
            connect(&refused, &MqttPublisher::failed, this,
                    [&](MqttError, const QString& text) { texts << text; });
            connect(&refused, &MqttPublisher::disconnected, this,
                    [&](const QString& text) { texts << text; });
            QVERIFY(refused.Start());
            for (int n = 1; n <= 3; ++n)
                refused.Publish(NumberedReading("AUTH0001", n));
            QTRY_COMPARE(int(refused.Error()), int(MqttError::NotAuthorised));
            QElapsedTimer stopping;
            stopping.start();
            refused.Stop(5000);
            QVERIFY(stopping.elapsed() < 2000);
            QCOMPARE(refused.Undelivered(), 3);
            QCOMPARE(refused.Delivered(), qint64(0));
            QVERIFY(!refused.EverConnected());
            texts << refused.ErrorText();
            for (const QString& text : texts)
                QVERIFY2(!text.contains("secret"), qPrintable(text));
        }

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
        MqttPublisher* service = nullptr;
        int reported = 0;
        // As the readings service does: take the request, answer it later, between readings.
        const auto handler = [&](const SettingsRequest& request) {
            handled.push_back(request);
            handlerThread = QThread::currentThread();
            QTimer::singleShot(0, this, [&service, &reported, request] {
                ++reported;
                service->ReportSettingsResult(
                    request, request.divider ? SettingsAnswer{SettingsAnswer::NotTaken,
                                                              {"the device did not acknowledge"}}
                                             : SettingsAnswer{});
            });
        };

        {
            MqttPublisher notAllowed(OptionsFor(broker), "SET00001", {});
            service = &notAllowed;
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
            QCOMPARE(notAllowed.SettingsMessages(), qint64(0));
        }

        // A request left retained on the broker would be applied again at every start.
        QVERIFY(client.Publish(set, R"({"interval": 20})", 5s, true));
        MqttOptions options = OptionsFor(broker);
        options.allowSettings = true;
        MqttPublisher allowed(options, "SET00001", {});
        service = &allowed;
        allowed.SetSettingsHandler(handler);
        QSignalSpy listening(&allowed, &MqttPublisher::listeningForSettings);
        QVERIFY(allowed.Start());
        QTRY_COMPARE(listening.count(), 1);
        QTRY_COMPARE(client.Count(result), size_t(1));
        const QJsonArray retainedRefusal = Json(client.Last(result))["refusals"].toArray();
        QCOMPARE(retainedRefusal.size(), 1);
        QVERIFY(retainedRefusal[0].toString().contains("retained"));
        // Valid inside, but too long to be read: refused unread. Each message below is answered,
        // every answer a second after the one before at the soonest, whatever it says.
        QVERIFY(client.Publish(set, R"({"interval": 30})" + QByteArray(1100, ' '), 5s));
        QTRY_COMPARE(client.Count(result), size_t(2));
        QCOMPARE(allowed.SettingsRefused(), qint64(2));
        QVERIFY(client.Publish(set, R"({"interval": 61, "country": "de", "colour": 1})", 5s));
        QTRY_COMPARE(client.Count(result), size_t(3));
        QVERIFY(client.Publish(set, R"({"interval": 30, "country": "be"})", 5s));
        QTRY_COMPARE(client.Count(result), size_t(4));
        // Published with the retain flag while the publisher listens: the broker hands it on as a
        // live message, and it is taken as one.
        QVERIFY(client.Publish(set, R"({"divider": 7})", 5s, true));
        QTRY_COMPARE(client.Count(result), size_t(5));
        // The outcome of a request that went to the device is never the answer left out: a
        // refusal that comes within its second waits behind it.
        QVERIFY(client.Publish(set, R"({"interval": 45})", 5s));
        QTRY_COMPARE(reported, 3);
        QVERIFY(client.Publish(set, QByteArray(1100, ' '), 5s));
        QTRY_COMPARE(client.Count(result), size_t(7));
        const auto answers = client.Messages(result);
        QVERIFY(Json(answers[1].payload)["refusals"][0].toString().contains("over 1024 bytes"));
        const QJsonObject refused = Json(answers[2].payload);
        QCOMPARE(refused["ok"].toBool(), false);
        QCOMPARE(refused["refusals"].toArray().size(), 3);
        const QJsonObject taken = Json(answers[3].payload);
        QCOMPARE(taken["ok"].toBool(), true);
        QCOMPARE(taken["settings"].toObject(), (QJsonObject{{"interval", 30}, {"country", "be"}}));
        const QJsonObject deviceSaidNo = Json(answers[4].payload);
        QCOMPARE(deviceSaidNo["refusals"].toArray(), QJsonArray{"the device did not acknowledge"});
        QCOMPARE(Json(answers[5].payload)["settings"].toObject(), (QJsonObject{{"interval", 45}}));
        QCOMPARE(Json(answers[6].payload)["ok"].toBool(), false);
        for (size_t i = 1; i < answers.size(); ++i)
            QVERIFY2(answers[i].at - answers[i - 1].at >= 900ms, "two answers within a second");

        QCOMPARE(handled.size(), size_t(3)); // only the valid ones reached the device
        QCOMPARE(handled[0].interval, std::optional<int>(30));
        QCOMPARE(handled[0].country, std::optional<int>(2));
        QCOMPARE(handlerThread, QThread::currentThread());
        QCOMPARE(allowed.SettingsMessages(), qint64(7));
        QCOMPARE(allowed.SettingsRefused(), qint64(4));
    }

    // 10,000 messages on the set topic while the poll's thread is busy: the publisher keeps
    // one, the handler sees the newest, memory stays flat and answers stay few.
    void settingsFloodCostsNothing() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber client(broker.Port(), "kdr31/FLOOD001/set/result");
        QVERIFY(client.WaitSubscribed(5s));
        MqttOptions options = OptionsFor(broker);
        options.allowSettings = true;
        MqttPublisher publisher(options, "FLOOD001", {});
        std::vector<SettingsRequest> handled;
        publisher.SetSettingsHandler([&](const SettingsRequest& request) {
            handled.push_back(request);
            publisher.ReportSettingsResult(request, {});
        });
        QSignalSpy listening(&publisher, &MqttPublisher::listeningForSettings);
        QVERIFY(publisher.Start());
        QTRY_COMPARE(listening.count(), 1);

        // Nearly 1 KiB each, a few over the bound, some refused, the newest last. Queued one by
        // one they would take over 10 MB.
        QByteArray lines;
        constexpr int Messages = 10000;
        for (int i = 1; i < Messages; ++i) {
            QByteArray line = i % 10 == 0 ? QByteArray(R"({"interval": 99})")
                              : i % 7 == 0
                                  ? QByteArray(R"({"interval": 30})") + QByteArray(1500, ' ')
                                  : R"({"interval": )" + QByteArray::number(5 + i % 50) + "}";
            if (line.size() < 1000)
                line += QByteArray(1000 - line.size(), ' ');
            lines += line + '\n';
        }
        lines += R"({"interval": 42})"
                 "\n";
        const long before = ResidentKiB();
        QVERIFY(ResetPeakResident());
        // The poll's thread does not run its event loop during the flood.
        QString error;
        QVERIFY2(PublishLines(broker.Port(), "kdr31/FLOOD001/set", lines, error),
                 qPrintable(error));
        QDeadlineTimer deadline(30000);
        while (publisher.SettingsMessages() < Messages && !deadline.hasExpired())
            QThread::msleep(20);
        QCOMPARE(publisher.SettingsMessages(), qint64(Messages));
        const long peak = PeakResidentKiB();

        QTRY_VERIFY(!handled.empty() && handled.back().interval == std::optional<int>(42));
        QTest::qWait(200);
        const long after = ResidentKiB();
        qInfo("flood of %d: resident %ld KiB before, %ld KiB peak, %ld KiB after; the handler "
              "saw %zu requests; %lld refused; %zu answers",
              Messages, before, peak, after, handled.size(),
              static_cast<long long>(publisher.SettingsRefused()), client.Count({}));
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps every freed block in quarantine, libmosquitto's per message too.
        QVERIFY2(peak - before < 5 * 1024, "the flood took memory");
#endif
        QVERIFY(handled.size() <= 3);
        QVERIFY(client.Count({}) <= 5);
        QVERIFY(publisher.SettingsRefused() >= 1);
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

    // The queue full while the first readings wait for their acknowledgement: the oldest
    // waiting ones go, those in flight are kept, and publishing goes on in order.
    void fullQueueWithReadingsInFlight() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/FLIGHT01/state");
        QVERIFY(subscriber.WaitSubscribed(5s));
        MqttPublisher publisher(OptionsFor(broker), "FLIGHT01", {});
        publisher.SetQueueLimit(100);
        QVERIFY(publisher.Start());
        QTRY_VERIFY(publisher.IsConnected());
        // No event loop here, so no acknowledgement is taken in: 1-20 stay in flight.
        for (int n = 1; n <= 130; ++n)
            publisher.Publish(NumberedReading("FLIGHT01", n));
        QCOMPARE(publisher.Queued(), 100);
        QCOMPARE(publisher.Dropped(), qint64(30));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.Queued(), 0, 10000);
        for (int n = 131; n <= 160; ++n)
            publisher.Publish(NumberedReading("FLIGHT01", n));
        QTRY_COMPARE_WITH_TIMEOUT(publisher.Queued(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(subscriber.Count("kdr31/FLIGHT01/state") >= 130, 10000);
        std::vector<int> numbers;
        for (const MqttReceived& message : subscriber.Messages("kdr31/FLIGHT01/state")) {
            const int n = Json(message.payload)["extern1"].toInt();
            if (numbers.empty() || numbers.back() != n)
                numbers.push_back(n);
        }
        std::vector<int> wanted;
        for (int n = 1; n <= 160; ++n)
            if (n <= 20 || n > 50)
                wanted.push_back(n);
        QCOMPARE(numbers, wanted);
        QCOMPARE(publisher.Delivered(), qint64(130));
    }

    // What Stop owes the front end: the queue delivered when the broker takes us during the
    // drain, and an honest count when it never does.
    void stopDrainsOrCountsWhatIsLeft() {
        MqttBroker broker;
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));
        MqttSubscriber subscriber(broker.Port(), "kdr31/STOP0001/#");
        QVERIFY(subscriber.WaitSubscribed(5s));
        {
            MqttPublisher publisher(OptionsFor(broker), "STOP0001", {});
            QVERIFY(publisher.Start());
            for (int n = 1; n <= 5; ++n)
                publisher.Publish(NumberedReading("STOP0001", n));
            QVERIFY(!publisher.IsConnected()); // its answer waits for this thread's event loop
            publisher.Stop(5000);
            QCOMPARE(publisher.Delivered(), qint64(5));
            QCOMPARE(publisher.Undelivered(), 0);
            QVERIFY(publisher.EverConnected());
        }
        QVERIFY(subscriber.WaitFor("kdr31/STOP0001/state", 5, 5s));
        QVERIFY(subscriber.WaitForLast("kdr31/STOP0001/availability", "offline", 5s));

        broker.Stop();
        MqttPublisher nobody(OptionsFor(broker), "STOP0002", {});
        QVERIFY(nobody.Start());
        for (int n = 1; n <= 4; ++n)
            nobody.Publish(NumberedReading("STOP0002", n));
        QElapsedTimer stopping;
        stopping.start();
        nobody.Stop(1000);
        QVERIFY2(stopping.elapsed() >= 900 && stopping.elapsed() < 3000,
                 qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(nobody.Undelivered(), 4);
        QCOMPARE(nobody.Delivered(), qint64(0));
        QVERIFY(!nobody.EverConnected());
    }

    // A listener that takes every connection and closes it at once: the attempts come 1, 2,
    // 4 s apart, then at the ceiling (4 s here).
    void reconnectBackoffDoubles() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::listen(listener, 8) == 0);
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> attempts;
        std::atomic<bool> done{false};
        std::thread acceptor([&] {
            while (!done) {
                pollfd waiting{listener, POLLIN, 0};
                if (::poll(&waiting, 1, 50) != 1)
                    continue;
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    attempts.push_back(std::chrono::steady_clock::now());
                }
                ::close(connection);
            }
        });
        // Ends the acceptor however the test ends.
        struct Ending {
            std::atomic<bool>& done;
            std::thread& thread;
            int socket;
            ~Ending() {
                done = true;
                thread.join();
                ::close(socket);
            }
        } ending{done, acceptor, listener};
        const auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return attempts.size();
        };
        MqttOptions options;
        options.host = "127.0.0.1";
        options.port = ntohs(address.sin_port);
        MqttPublisher publisher(options, "BACK0001", {});
        publisher.SetReconnectMaxSeconds(4);
        QVERIFY(publisher.Start());
        QTRY_VERIFY_WITH_TIMEOUT(count() >= 5, 20000);
        publisher.Stop(0);
        std::lock_guard<std::mutex> lock(mutex);
        const std::vector<qint64> wanted{1000, 2000, 4000, 4000};
        for (size_t i = 0; i < wanted.size(); ++i) {
            const qint64 gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i])
                    .count();
            QVERIFY2(std::abs(gap - wanted[i]) < 400,
                     qPrintable(QStringLiteral("gap %1: %2 ms").arg(i).arg(gap)));
        }
    }

    // A broker whose certificate the given CA did not sign: said once, as a TLS error with
    // OpenSSL's reason, not as a broker that does not answer. The right CA gets in.
    void tlsErrorIsNamed() {
        QTemporaryDir dir;
        const auto openssl = [&](const QStringList& arguments) {
            QProcess tool;
            tool.setWorkingDirectory(dir.path());
            tool.start(KDR31_OPENSSL, arguments);
            return tool.waitForFinished(30000) && tool.exitCode() == 0;
        };
        const QStringList key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes"};
        for (const QString ca : {"ca", "other"})
            QVERIFY(openssl(QStringList{"req", "-x509"} + key +
                            QStringList{"-keyout", ca + ".key", "-out", ca + ".crt", "-days", "2",
                                        "-subj", "/CN=KDR31 test " + ca}));
        QVERIFY(openssl(
            QStringList{"req"} + key +
            QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}));
        QFile san(dir.filePath("san.cnf"));
        QVERIFY(san.open(QIODevice::WriteOnly) && san.write("subjectAltName=IP:127.0.0.1\n") > 0);
        san.close();
        QVERIFY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                         "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile",
                         "san.cnf"}));
        MqttBroker broker({}, {}, true, {dir.filePath("server.crt"), dir.filePath("server.key")});
        QVERIFY2(broker.IsRunning(), qPrintable(broker.Error()));

        MqttOptions options = OptionsFor(broker);
        options.tls = true;
        options.caFile = dir.filePath("other.crt");
        {
            MqttPublisher wrongCa(options, "TLS00001", {});
            wrongCa.SetReconnectMaxSeconds(1);
            QSignalSpy said(&wrongCa, &MqttPublisher::disconnected);
            QVERIFY(wrongCa.Start());
            QTRY_COMPARE_WITH_TIMEOUT(said.count(), 1, 5000);
            const QString text = said.at(0).at(0).toString();
            qInfo("%s", qPrintable(text));
            QVERIFY2(text.contains("TLS error") && text.contains("certificate verify failed"),
                     qPrintable(text));
            QTest::qWait(3000); // several more attempts, not one more message
            QCOMPARE(said.count(), 1);
            QVERIFY(!wrongCa.IsConnected() && wrongCa.OutageReported());
            QCOMPARE(int(wrongCa.Error()), int(MqttError::None));
        }
        options.caFile = dir.filePath("ca.crt");
        MqttPublisher rightCa(options, "TLS00001", {});
        QSignalSpy said(&rightCa, &MqttPublisher::disconnected);
        QVERIFY(rightCa.Start());
        QTRY_VERIFY_WITH_TIMEOUT(rightCa.IsConnected(), 5000);
        QCOMPARE(said.count(), 0);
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
