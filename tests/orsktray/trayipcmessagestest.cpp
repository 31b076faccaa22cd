// The tray's message set and its dispatcher: what parses and what is
// refused, the exact bytes of what the tray sends, and the wrapper each
// received kind becomes.

#include "ipcagentcommands.h"
#include "ipcclientmessagedispatcher.h"
#include "ipcmessagecommands.h"
#include "skarrowmessages.h"

#include <QTest>

#include <functional>
#include <memory>
#include <typeinfo>

using namespace GpbVexaIpc;
using CommandFactory = std::function<BaseCommand *()>;
// Registers the factory type with Qt's meta-type system so a QTest data column can hold it; each
// commandBytes row stores one, and commandBytes calls it to get a fresh command that it then owns.
Q_DECLARE_METATYPE(CommandFactory)

namespace {
// Turns a spaced hex literal into raw bytes. Spaces are removed before decoding, so "08 07"
// becomes the two bytes 0x08 and 0x07, and an empty literal yields an empty array.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
} // namespace

// Each slot ending in _data fills a table, and QTest runs the slot of the same name once per row
// of it; the other slots run once.
class TrayIpcMessagesTest : public QObject
{
    Q_OBJECT
private slots:
    void schema_data();
    void schema();
    void unknownFieldSurvives();
    void dispatcherParse_data();
    void dispatcherParse();
    void commandBytes_data();
    void commandBytes();
    void codeCommands();
    void ticketCommand();
    void responsesBuild();
};

// Each row pairs an encoded message with whether IpcMessage parsing must accept it. By their
// names, the rows try values just outside the accepted ranges of type, direction, command code and
// authentication result, next to accepted values.
void TrayIpcMessagesTest::schema_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("parses");
    QTest::newRow("settings request") << hex("08 07 10 01 1a 02 3a 00") << true;
    QTest::newRow("type 0") << hex("08 00 10 01") << false;
    QTest::newRow("type 5") << hex("08 05 10 01") << false;
    QTest::newRow("type 17") << hex("08 11 10 01") << false;
    QTest::newRow("direction 0") << hex("08 02 10 00") << false;
    QTest::newRow("direction 3") << hex("08 02 10 03") << false;
    QTest::newRow("command 0") << hex("08 02 10 01 1a 04 12 02 08 00") << false;
    QTest::newRow("command 4") << hex("08 02 10 01 1a 04 12 02 08 04") << false;
    QTest::newRow("command 20") << hex("08 02 10 01 1a 04 12 02 08 14") << false;
    QTest::newRow("command 19") << hex("08 02 10 01 1a 04 12 02 08 13") << true;
    // A command message with no query part is still accepted, so the schema does not require the
    // query.
    QTest::newRow("command without query") << hex("08 02 10 01") << true;
    // A ticket with subject and department only.
    QTest::newRow("ticket missing fields") << hex("08 02 10 01 1a 0b 12 09 08 12 22 05 0a 01 73 10 02") << false;
    // The authentication result is refused at 6 but accepted at 5, which fixes the upper end of
    // its range.
    QTest::newRow("authentication result 6") << hex("08 01 10 02 22 04 0a 02 08 06") << false;
    QTest::newRow("authentication result 5") << hex("08 01 10 02 22 04 0a 02 08 05") << true;
    // A settings response with no response body still parses.
    QTest::newRow("settings response without response") << hex("08 07 10 02") << true;
}

void TrayIpcMessagesTest::schema()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, parses);
    IpcMessage message;
    // The returned bool must equal the column, so a row fails both when bad input is accepted and
    // when good input is refused.
    QCOMPARE(message.ParseFromArray(bytes.constData(), bytes.size()), parses);
}

void TrayIpcMessagesTest::unknownFieldSurvives()
{
    // Field 99 (varint 7) after a settings request.
    const QByteArray bytes = hex("08 07 10 01 1a 02 3a 00 98 06 07");
    IpcMessage message;
    QVERIFY(message.ParseFromArray(bytes.constData(), bytes.size()));
    // Serialising again must give back exactly the input, so the unknown field is kept after
    // parsing and written out again at the end.
    QCOMPARE(QByteArray::fromStdString(message.SerializeAsString()), bytes);
}

void TrayIpcMessagesTest::dispatcherParse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The column holds the type_info name of the expected SkarrowMessage subclass. Both sides come
    // from typeid in the same build, so comparing names compares types.
    QTest::addColumn<QByteArray>("wrapper"); // empty: no wrapper

    // Helper for rows whose bytes must yield a wrapper of the given type.
    auto row = [](const char *name, const char *bytes, const std::type_info &type) {
        QTest::newRow(name) << hex(bytes) << QByteArray(type.name());
    };
    // Helper for rows where the dispatcher must return no wrapper at all.
    auto refused = [](const char *name, const char *bytes) {
        QTest::newRow(name) << hex(bytes) << QByteArray();
    };
    row("auth query", "08 01 10 01", typeid(IpcAuthenticationQuery));
    row("auth response", "08 01 10 02", typeid(IpcAuthenticationResponse));
    row("command query", "08 02 10 01 1a 04 12 02 08 05", typeid(IpcCommandQuery));
    // A command response is expected to map to the IpcCommandQuery wrapper, the same class as a
    // command query, while the other kinds have separate response classes.
    row("command response", "08 02 10 02 1a 04 12 02 08 05", typeid(IpcCommandQuery));
    row("install query", "08 03 10 01", typeid(IpcInstallQuery));
    row("install response", "08 03 10 02", typeid(IpcInstallResponse));
    // The progress row uses the response direction, yet its expected wrapper is IpcProgressQuery.
    row("progress", "08 04 10 02", typeid(IpcProgressQuery));
    row("application list query", "08 06 10 01", typeid(IpcApplicationListQuery));
    row("application list response", "08 06 10 02", typeid(IpcApplicationListResponse));
    row("settings query", "08 07 10 01", typeid(IpcSettingsQuery));
    row("settings response", "08 07 10 02", typeid(IpcSettingsResponse));
    row("validate query", "08 08 10 01", typeid(IpcValidateCredsQuery));
    row("validate response", "08 08 10 02", typeid(IpcValidateCredsResponse));
    row("notification", "08 09 10 01", typeid(IpcNotificationQuery));
    row("about info", "08 0a 10 01", typeid(IpcAboutBoxInfo));
    row("start tov", "08 0b 10 01", typeid(IpcStartTovMessage));
    row("log command", "08 0e 10 01", typeid(IpcLogCommandQuery));
    row("reboot command", "08 10 10 01", typeid(IpcRebootCommandQuery));
    // The dispatcher returns no wrapper for these three kinds.
    refused("cli command", "08 0c 10 01");
    refused("tov command", "08 0d 10 01");
    refused("fenn command", "08 0f 10 01");
    // Command code 4, which the schema refuses, also yields no wrapper.
    refused("command 4", "08 02 10 01 1a 04 12 02 08 04");
    // Empty input and bytes that are not a message both give a null pointer rather than a default
    // message.
    refused("empty", "");
    refused("garbage", "ff ff ff");
}

void TrayIpcMessagesTest::dispatcherParse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, wrapper);
    IpcClientMessageDispatcher dispatcher;
    // parse returns a raw pointer that the test takes over; unique_ptr frees it on every return
    // path. Every parse call in this file passes 10 as the third argument.
    std::unique_ptr<SkarrowMessage> message(dispatcher.parse(bytes.constData(), bytes.size(), 10));
    if (wrapper.isEmpty()) {
        QVERIFY(!message);
        return;
    }
    QVERIFY(message);
    // typeid of the dereferenced pointer gives the dynamic type, so this checks the concrete
    // subclass and not the static SkarrowMessage type.
    QCOMPARE(QByteArray(typeid(*message).name()), wrapper);
}

void TrayIpcMessagesTest::commandBytes_data()
{
    QTest::addColumn<CommandFactory>("make");
    // Empty expected bytes mean that prepare must fail for that row.
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("settings request") << CommandFactory([] { return new IpcSettingsQueryCommand; })
                                      << hex("08 07 10 01 1a 02 3a 00");
    QTest::newRow("check commands") << CommandFactory([] { return new IpcCheckCommandsCommand; })
                                    << hex("08 02 10 01 1a 04 12 02 08 09");
    QTest::newRow("reboot, empty reason") << CommandFactory([] { return new IpcRebootCommand(QString()); })
                                          << hex("08 02 10 01 1a 06 12 04 08 11 12 00");
    QTest::newRow("postpone 30 minutes") << CommandFactory([] { return new IpcPostponeRebootCommand(30); })
                                         << hex("08 02 10 01 1a 06 12 04 08 10 18 1e");
    QTest::newRow("reboot now") << CommandFactory([] { return new IpcRebootImmediatelyCommand; })
                                << hex("08 02 10 01 1a 04 12 02 08 0f");
    QTest::newRow("remote STOP") << CommandFactory([] { return new IpcRemoteConnectionCommand(2); })
                                 << hex("08 02 10 01 1a 08 12 06 08 13 2a 02 10 02");
    QTest::newRow("remote START with time and user")
        << CommandFactory([] { return new IpcRemoteConnectionCommand(1, 5, "bob"); })
        << hex("08 02 10 01 1a 0f 12 0d 08 13 2a 09 0a 03 62 6f 62 10 01 18 05");
    // Remote action 0 must make prepare fail, so its row expects no bytes.
    QTest::newRow("remote action 0") << CommandFactory([] { return new IpcRemoteConnectionCommand(0); })
                                     << QByteArray();
    QTest::newRow("install defaults") << CommandFactory([] { return new IpcInstallCommand; })
                                      << hex("08 03 10 01 1a 0a 1a 08 08 01 10 00 1a 00 22 00");
    // The one non-ASCII character of the user name must go out as UTF-8, which takes two bytes.
    QTest::newRow("validate creds, UTF-8")
        << CommandFactory([] { return new IpcValidateCredsQueryCommand(QStringLiteral("\u00fc"), "pw"); })
        << hex("08 08 10 01 1a 0a 42 08 0a 02 c3 bc 12 02 70 77");
    QTest::newRow("enrolment") << CommandFactory([] { return new IpcAuthQueryCommand("u", "t"); })
                               << hex("08 01 10 01 1a 08 0a 06 0a 01 75 12 01 74");
    QTest::newRow("log line")
        << CommandFactory([] { return new IpcLogCommand("Agent >>>>> x", LogCommandQuery_Type_A); })
        << hex("08 0e 10 01 1a 13 72 11 0a 0d 41 67 65 6e 74 20 3e 3e 3e 3e 3e 20 78 10 05");
    // A ticket with only a subject set must make prepare fail, as the schema row "ticket missing
    // fields" refuses such a ticket.
    QTest::newRow("incomplete ticket")
        << CommandFactory([] {
               auto *ticket = new IpcServiceDeskTicketMessage;
               ticket->setSubject("s");
               return new IpcServiceDeskTicketCommand(ticket);
           })
        << QByteArray();
}

void TrayIpcMessagesTest::commandBytes()
{
    QFETCH(CommandFactory, make);
    QFETCH(QByteArray, bytes);
    std::unique_ptr<BaseCommand> command(make());
    IpcClientMessageDispatcher dispatcher;
    // A failed prepare passes only for rows that expect no bytes.
    if (!command->prepare()) {
        QVERIFY(bytes.isEmpty());
        return;
    }
    QVERIFY(command->message());
    // Comparing hex text instead of raw arrays gives a readable difference in the test log when a
    // byte is wrong.
    QCOMPARE(dispatcher.build(*command->message()).toHex(' '), bytes.toHex(' '));
    // A second prepare builds the same message afresh.
    QVERIFY(command->prepare());
    QCOMPARE(dispatcher.build(*command->message()).toHex(' '), bytes.toHex(' '));
}

void TrayIpcMessagesTest::codeCommands()
{
    // Each pair is a command that carries only a code, and the code it must write into the command
    // field. unique_ptr takes over each raw pointer at the start of its loop turn.
    const QList<QPair<BaseCommand *, int>> commands = {
        {new IpcAuthCanceledCommand, 2},      {new IpcDeactivateCommand, 3},
        {new IpcDownloadInstallCancelCommand, 6}, {new IpcNotifyRemovedCommand, 8},
        {new IpcCheckCommandsCommand, 9},     {new IpcAboutBoxInfoCommand, 10},
        {new IpcUpdateArdoCommand, 11},       {new IpcQuickRatingScanCommand, 12},
        {new IpcFullRatingScanCommand, 13},
    };
    IpcClientMessageDispatcher dispatcher;
    for (const auto &entry : commands) {
        std::unique_ptr<BaseCommand> command(entry.first);
        // All these commands report kind 1 and are not configuration commands.
        QCOMPARE(command->kind(), 1);
        QVERIFY(!command->isConfig());
        QVERIFY(command->prepare());
        IpcMessage message;
        const QByteArray bytes = dispatcher.build(*command->message());
        // The built bytes are parsed back to check the message type (2), the command code, and
        // that no reboot reason is present.
        QVERIFY(message.ParseFromArray(bytes.constData(), bytes.size()));
        QCOMPARE(int(message.type()), 2);
        QCOMPARE(int(message.query().command().command()), entry.second);
        QVERIFY(!message.query().command().has_rebootreason());
    }
    // A configuration command builds no message; it only keeps the address and the port, the port
    // as a quint16.
    IpcConfigCommand config("127.0.0.1", 20777);
    QVERIFY(config.isConfig());
    QVERIFY(!config.message());
    QCOMPARE(config.port(), quint16(20777));
    QCOMPARE(IpcLogCommand("x", LogCommandQuery_Type_I).frameType(), quint8(100));
}

void TrayIpcMessagesTest::ticketCommand()
{
    // The ticket is filled partly through wrapper setters and partly through the protobuf object
    // that ticket() exposes.
    auto *ticket = new IpcServiceDeskTicketMessage;
    ticket->setSubject(QStringLiteral("Printer"));
    ticket->ticket()->set_department(ServiceDeskTicket_Department_SUPPORT);
    ticket->setDepartmentName(QStringLiteral("Support Department"));
    ticket->ticket()->set_prioritylevel(ServiceDeskTicket_Priority_NORMAL);
    ticket->setPriorityLevelName(QStringLiteral("Normal"));
    ticket->setIssueDetails(QStringLiteral("Paper jam \u00e9"));
    ticket->ticket()->set_includedevicedata(true);
    IpcServiceDeskTicketCommand command(ticket);
    QVERIFY(command.prepare());
    IpcClientMessageDispatcher dispatcher;
    const QByteArray bytes = dispatcher.build(*command.message());
    IpcMessage message;
    QVERIFY(message.ParseFromArray(bytes.constData(), bytes.size()));
    // Command code 18 is what the parsed message must carry for a service desk ticket.
    QCOMPARE(int(message.query().command().command()), 18);
    const ServiceDeskTicket &sent = message.query().command().servicedeskticket();
    // fromStdString reads the bytes as UTF-8, so an exact match of the accented text shows that it
    // was sent as UTF-8.
    QCOMPARE(QString::fromStdString(sent.issuedetails()), QStringLiteral("Paper jam \u00e9"));
    QCOMPARE(int(sent.department()), 2);
    QVERIFY(sent.includedevicedata());
}

void TrayIpcMessagesTest::responsesBuild()
{
    // A settings response (the irregular Response field 5) and its reading.
    IpcSettingsResponse response;
    // mutableSettings creates the nested settings on demand; after it is called, hasSettings
    // reports true.
    response.mutableSettings()->set_isshowtrayicon(true);
    QVERIFY(response.hasSettings());
    IpcClientMessageDispatcher dispatcher;
    const QByteArray bytes = dispatcher.build(response);
    QCOMPARE(bytes.toHex(' '), QByteArray("08 07 10 02 22 06 2a 04 0a 02 08 01"));
    // Parsing the built bytes must give back an IpcSettingsResponse; a null result from
    // dynamic_cast fails the next check.
    std::unique_ptr<SkarrowMessage> back(dispatcher.parse(bytes.constData(), bytes.size(), 10));
    auto *settings = dynamic_cast<IpcSettingsResponse *>(back.get());
    QVERIFY(settings);
    QVERIFY(settings->settings().isshowtrayicon());
    // With no server value set, pyloServer reads as empty.
    QVERIFY(settings->pyloServer().isEmpty());

    IpcSettingsResponse empty;
    QVERIFY(!empty.hasSettings());
    // Even without settings, the built bytes are longer than the bare header of the schema row
    // "settings response without response", so build writes an empty response body instead of
    // leaving it out.
    QCOMPARE(dispatcher.build(empty).toHex(' '), QByteArray("08 07 10 02 22 02 2a 00"));
}

// QTEST_GUILESS_MAIN creates only a core application, which is enough because nothing here opens a
// window.
QTEST_GUILESS_MAIN(TrayIpcMessagesTest)
#include "trayipcmessagestest.moc"
