// The bridges' message sets: the exact bytes of what the bridges send, the
// required-field rules, and round trips of the kinds no bridge uses.

#include "fennipcmessages.h"
#include "ipcbinaryextension.h"
#include "kelipcmessages.h"

#include <QBuffer>
#include <QTest>

#include <functional>

namespace {
// Serializes any protobuf message into a QByteArray so that tests can compare wire bytes with
// QCOMPARE and toHex. The explicit size keeps embedded zero bytes that a C-string conversion would
// cut off.
template <class Message>
QByteArray bytesOf(const Message &message)
{
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), int(bytes.size()));
}

// Returns the bytes that writeFrame puts out for a payload, using an in-memory buffer instead of a
// socket. The buffer must be open for writing before writeFrame runs, or data() comes back empty.
QByteArray frame(const QByteArray &payload, quint8 type)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    IpcBinaryExtension().writeFrame(&buffer, payload.constData(), payload.size(), type);
    return buffer.data();
}
} // namespace

class BridgeMessagesTest : public QObject
{
    Q_OBJECT
private slots:
    void readyForWorkBytes();
    void rebootRequests();
    void requiredFields_data();
    void requiredFields();
    void absentKelCommandReadsAsDefault();
    void unusedKindsRoundTrip_data();
    void unusedKindsRoundTrip();
};

// The Fenn payload is ten bytes, and its frame is those same ten bytes behind a five-byte header,
// fifteen in all. Kel is checked only in framed form, so a change to its payload or its frame type
// shows up in one comparison.
void BridgeMessagesTest::readyForWorkBytes()
{
    const QByteArray fenn = bytesOf(FennIpc::readyForWork());
    QCOMPARE(fenn.toHex(' '), QByteArray("08 04 10 01 1a 04 1a 02 08 02"));
    QCOMPARE(frame(fenn, FennIpc::FrameType).toHex(' '),
             QByteArray("00 00 00 0a 6e 08 04 10 01 1a 04 1a 02 08 02"));
    const QByteArray kel = bytesOf(KelIpc::readyForWork());
    QCOMPARE(frame(kel, KelIpc::FrameType).toHex(' '),
             QByteArray("00 00 00 0a 6f 08 04 10 01 1a 04 1a 02 08 03"));
}

// Each request is serialized and then parsed back, so the checks see what a receiver sees, and the
// parse fails if a required field was left unset.
void BridgeMessagesTest::rebootRequests()
{
    FennIpc::IpcMessage fenn;
    QVERIFY(fenn.ParseFromString(
        FennIpc::rebootRequest(300, "patches", FennIpc::RebootCommandQuery_Action_WARN_ABOUT_REBOOT)
            .SerializeAsString()));
    QCOMPARE(int(fenn.type()), 4);
    QCOMPARE(int(fenn.direction()), 1);
    QCOMPARE(int(fenn.query().pylocommand().pyloactiontype()), 1);
    QCOMPARE(fenn.query().pylocommand().rebootcommand().timeout(), 300u);
    QCOMPARE(fenn.query().pylocommand().rebootcommand().reason(), std::string("patches"));
    QCOMPARE(int(fenn.query().pylocommand().rebootcommand().action()), 2);

    KelIpc::IpcMessage kel;
    QVERIFY(kel.ParseFromString(
        KelIpc::rebootRequest(0, "", KelIpc::RebootCommandQuery_Action_FORCE_REBOOT).SerializeAsString()));
    QCOMPARE(int(kel.query().pylocommand().pyloactiontype()), 2);
    // An empty reason still counts as set: the builder stores the empty string rather than leaving
    // the field absent.
    QVERIFY(kel.query().pylocommand().rebootcommand().has_reason());
    QCOMPARE(int(kel.query().pylocommand().rebootcommand().action()), 1);
}

// Each row gives raw bytes and whether each parser must accept them. A false marks bytes that the
// parser must reject, such as a required field that is missing, as the type 5 row explains.
void BridgeMessagesTest::requiredFields_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fennParses");
    QTest::addColumn<bool>("kelParses");
    // type 1, direction 1
    QTest::newRow("type and direction") << QByteArray::fromHex("08011001") << true << true;
    QTest::newRow("no direction") << QByteArray::fromHex("0801") << false << false;
    QTest::newRow("no type") << QByteArray::fromHex("1001") << false << false;
    QTest::newRow("empty") << QByteArray() << false << false;
    // type 5 is KEL_QUERY, not a FennIpc type: the required field is missing.
    QTest::newRow("type 5") << QByteArray::fromHex("08051001") << false << true;
    QTest::newRow("direction 3") << QByteArray::fromHex("08011003") << false << false;
    // A reboot command without its action.
    QTest::newRow("reboot without action") << QByteArray::fromHex("080410011a0c1a0a08011206080112024869")
                                          << false << false;
    QTest::newRow("garbage") << QByteArray("\xff\xff\xff\xff", 4) << false << false;
}

// Both parsers get the same bytes, so a single row records where the two message sets agree and
// where they differ.
void BridgeMessagesTest::requiredFields()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fennParses);
    QFETCH(bool, kelParses);
    FennIpc::IpcMessage fenn;
    QCOMPARE(fenn.ParseFromArray(bytes.constData(), bytes.size()), fennParses);
    KelIpc::IpcMessage kel;
    QCOMPARE(kel.ParseFromArray(bytes.constData(), bytes.size()), kelParses);
}

// A Kel message with only a type and a direction parses, and reading the absent command yields
// default values instead of failing. A caller must therefore check has_kelcommand to tell an
// absent command from a real UPDATE_KEL_DATA command with an empty message.
void BridgeMessagesTest::absentKelCommandReadsAsDefault()
{
    KelIpc::IpcMessage message;
    QVERIFY(message.ParseFromArray("\x08\x01\x10\x01", 4));
    QCOMPARE(message.type(), KelIpc::KEL_COMMAND);
    QVERIFY(!message.query().has_kelcommand());
    QCOMPARE(message.query().kelcommand().type(), KelIpc::KelCommand_Type_UPDATE_KEL_DATA);
    QVERIFY(message.query().kelcommand().msg().empty());
}

// Builds responses, logs, commands and exits so that each schema's encode and decode path is run,
// even though no bridge sends these kinds.
void BridgeMessagesTest::unusedKindsRoundTrip_data()
{
    QTest::addColumn<QByteArray>("fennBytes");
    QTest::addColumn<QByteArray>("kelBytes");

    FennIpc::IpcMessage fennResponse;
    fennResponse.set_type(FennIpc::PYLO_COMMAND);
    fennResponse.set_direction(FennIpc::RESPONSE);
    fennResponse.mutable_response()->mutable_pyloresponse()->set_pyloactiontype(FennIpc::REBOOT);
    KelIpc::IpcMessage kelResponse;
    kelResponse.set_type(KelIpc::KEL_QUERY);
    kelResponse.set_direction(KelIpc::RESPONSE);
    kelResponse.mutable_response()->mutable_pyloresponse()->set_pyloactiontype(KelIpc::STUMB);
    QTest::newRow("responses") << bytesOf(fennResponse) << bytesOf(kelResponse);

    FennIpc::IpcMessage fennLog;
    fennLog.set_type(FennIpc::FENN_LOG);
    fennLog.set_direction(FennIpc::QUERY);
    fennLog.mutable_query()->mutable_logcommand()->set_msg("line");
    fennLog.mutable_query()->mutable_logcommand()->set_type(FennIpc::LogCommandQuery_Type_V);
    QTest::newRow("logs") << bytesOf(fennLog)
                          << bytesOf(KelIpc::logLine("line", KelIpc::LogCommandQuery_Type_A));
    // The Fenn command is five bytes and begins with a zero byte, which checks that string fields
    // keep embedded nulls through the round trip.
    QTest::newRow("commands") << bytesOf(FennIpc::command(std::string("\0task", 5)))
                              << bytesOf(KelIpc::command("task", KelIpc::KelCommand_Type_KEL_MESSAGE));
    QTest::newRow("exits") << bytesOf(FennIpc::exitRequest()) << bytesOf(KelIpc::exitRequest());
}

// Parsing and then reserializing must give back exactly the original bytes, so no field is lost or
// changed on the way.
void BridgeMessagesTest::unusedKindsRoundTrip()
{
    QFETCH(QByteArray, fennBytes);
    QFETCH(QByteArray, kelBytes);
    FennIpc::IpcMessage fenn;
    QVERIFY(fenn.ParseFromArray(fennBytes.constData(), fennBytes.size()));
    QCOMPARE(bytesOf(fenn), fennBytes);
    KelIpc::IpcMessage kel;
    QVERIFY(kel.ParseFromArray(kelBytes.constData(), kelBytes.size()));
    QCOMPARE(bytesOf(kel), kelBytes);
}

// Runs the test slots without a GUI application; the moc include supplies the Q_OBJECT code for a
// class declared in a .cpp file.
QTEST_GUILESS_MAIN(BridgeMessagesTest)
#include "bridgemessagestest.moc"
