/*
 * Feeds task files to a patch manager run by FennManagerRunner and prints each message the manager
 * sends out, with the device token masked. It answers discovery requests with patch lists built
 * from an option. start reads and splits the files, takes the bridge lock, connects signals to the
 * manager by signature, starts it, then emits the tasks and an optional missing scan. A shared
 * counter of printed messages can end the run after a set number, and quit stops the runner once
 * before exiting.
 */
#include "fennhostbridge.h"

#include "bridgelock.h"
#include "fenn_msgtypes.pb.h"
#include "fenn_msgtypes_portal.pb.h"
#include "fennmanager.h"
#include "fennmanagerrunner.h"
#include "quitsignal.h"
#include "toolsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <google/protobuf/text_format.h>

#include <cstdio>

using namespace FENNProtoMessage;

namespace {

// Bytes count as text when none is a control character other than tab through CR. Bytes of 0x80
// and above pass, so UTF-8 counts, and empty input counts as text.
bool looksLikeText(const QByteArray &bytes)
{
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x09 || (u > 0x0d && u < 0x20) || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace

FennHostBridge::FennHostBridge(const Options &options) : m_options(options) {}

FennHostBridge::~FennHostBridge() = default;

QList<QByteArray> FennHostBridge::tasksFromBytes(const QByteArray &content)
{
    if (!looksLikeText(content))
        return {content};
    QList<QByteArray> out;
    QByteArray current;
    const QList<QByteArray> lines = content.split('\n');
    // The loop runs one past the last line so the final block is flushed without a closing "---".
    // For "a\n---\nb" the blocks are "a\n" and "b\n".
    for (int i = 0; i <= lines.size(); ++i) {
        if (i == lines.size() || lines[i].trimmed() == "---") {
            // Blank blocks are dropped, so "---\n---" yields no tasks.
            if (!current.trimmed().isEmpty()) {
                MsgFENN task;
                // The partial serializer does not check required fields, so a text task missing
                // one still reaches the manager.
                if (google::protobuf::TextFormat::ParseFromString(current.toStdString(), &task))
                    out << QByteArray::fromStdString(task.SerializePartialAsString());
                else
                    out << current; // not a task: the manager judges the bytes
            }
            current.clear();
            continue;
        }
        current += lines[i] + '\n';
    }
    return out;
}

bool FennHostBridge::start()
{
    // SIGTERM and SIGINT end the run as its time does: the manager's stop
    // reports the tasks still waiting, and they are printed before the end
    // (a signal that comes while the manager starts is taken once the event
    // loop runs).
    if (!Platform::QuitSignal::watch(this, [this] { quit(0); }))
        fprintf(stderr, "fennhostbridge: SIGTERM and SIGINT cannot be watched\n");
    // An unreadable file makes start fail. A file readMessageFile refuses is reported with
    // oversizeLine and skipped while the others go on.
    for (const QString &file : qAsConst(m_options.files)) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "fennhostbridge: cannot read %s: %s\n", qPrintable(file), qPrintable(f.errorString()));
            return false;
        }
        QByteArray content;
        qint64 size = 0;
        if (!ToolSupport::readMessageFile(f, &content, &size)) {
            fprintf(stderr, "fennhostbridge: %s\n", ToolSupport::oversizeLine(file, size).constData());
            continue;
        }
        m_tasks << tasksFromBytes(content);
    }

    // One patch manager at a time works the agent's files: beside a patch
    // bridge (or another of these) that works them, nothing is started.
    QString refused;
    // Unlocked only warns and carries on. Busy and Refused return before any manager exists.
    switch (Platform::BridgeLock::tryTake(QStringLiteral("fenn"), &refused)) {
    case Platform::BridgeLock::Attempt::Taken:
        break;
    case Platform::BridgeLock::Attempt::Unlocked:
        fprintf(stderr, "[WARN] %s\n", qPrintable(refused));
        break;
    case Platform::BridgeLock::Attempt::Busy:
        fprintf(stderr, "fennhostbridge: another patch bridge works the agent's files (it holds %s): the patch "
                        "manager is not started\n",
                qPrintable(Platform::BridgeLock::path(QStringLiteral("fenn"))));
        return false;
    case Platform::BridgeLock::Attempt::Refused:
        fprintf(stderr, "fennhostbridge: %s: the patch manager is not started\n", qPrintable(refused));
        return false;
    }

    m_runner.reset(new FENN::FennManagerRunner);
    m_runner->init(m_options.path, m_options.token, m_options.subDomain);
    const FENN::FennManager *manager = m_runner->getManager();
    // by signature, as the bridge program connects
    connect(manager, SIGNAL(signalDiscoveryServiceRequestReady(QByteArray)), this, SLOT(onDiscoveryRequest(QByteArray)));
    connect(manager, SIGNAL(signalLogCollectorServiceMessageReady(QByteArray)), this, SLOT(onLogCollector(QByteArray)));
    connect(manager, SIGNAL(signalSyncServiceMessageReady(QByteArray)), this, SLOT(onSync(QByteArray)));
    connect(manager, SIGNAL(signalRebootCommandReady(QByteArray)), this, SLOT(onReboot(QByteArray)));
    // All connections are made before startManager, so messages the manager sends while starting
    // reach these slots.
    connect(this, SIGNAL(taskToManager(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
    connect(this, SIGNAL(discoveryReplyToManager(QByteArray)), manager, SLOT(slotDiscoveryServiceRequestReply(QByteArray)));
    connect(this, SIGNAL(startMissingScan()), manager, SLOT(slotStartMissingScan()));
    m_runner->startManager();

    for (const QByteArray &task : qAsConst(m_tasks))
        emit taskToManager(task);
    if (m_options.missingScan)
        emit startMissingScan();
    // When the time runs out, the exit code is 1 if a message count was set, because reaching the
    // count would already have quit with 0.
    if (m_options.durationS > 0)
        QTimer::singleShot(m_options.durationS * 1000, this, [this] { quit(m_options.messages > 0 ? 1 : 0); });
    return true;
}

void FennHostBridge::quit(int exitCode)
{
    // m_quitting lets only the first call decide the exit code.
    if (m_quitting)
        return; // a second signal, or the stop's reports reaching the count
    m_quitting = true;
    m_exitCode = exitCode;
    if (m_runner) {
        // The manager's normal stop: each task still waiting is reported
        // failed, and the reports, handed on to this thread, are printed
        // before the program ends.
        m_runner->stop();
        // The manager's reports arrive through queued calls posted to this object. Delivering the
        // MetaCall events now runs the print slots before the runner is destroyed and the loop
        // exits.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        m_runner.reset();
    }
    QCoreApplication::exit(exitCode);
}

void FennHostBridge::print(const char *kind, const std::string &text, bool tokenAsGiven)
{
    ++m_count;
    // The output looks like "# sync 3 (token as given)", then the text, then "---". The count is
    // shared by all kinds and starts at 1.
    fprintf(stdout, "# %s %d (token %s)\n%s---\n", kind, m_count, tokenAsGiven ? "as given" : "absent or other",
            text.c_str());
    fflush(stdout);
}

void FennHostBridge::counted()
{
    // The quit is deferred so the current slot finishes. messages of 0 or less sets no limit.
    if (m_options.messages > 0 && m_count >= m_options.messages)
        QTimer::singleShot(0, this, [this] { quit(0); });
}

// The device token is a credential: it is printed masked.
template <class M>
static std::string masked(M message)
{
    // The message is taken by value, so masking changes a copy and the caller's token stays for
    // the comparison.
    ToolSupport::maskToken(&message);
    std::string text;
    google::protobuf::TextFormat::PrintToString(message, &text);
    return text;
}

void FennHostBridge::onDiscoveryRequest(QByteArray data)
{
    MsgFENNDiscoveryRequest request;
    request.ParseFromArray(data.constData(), data.size());
    print("discovery-request", masked(request),
          request.mdmtoken() == m_options.token.toStdString());
    // With "none", no reply is sent. Otherwise each non-empty comma-separated id becomes one
    // OS_PATCH install entry, so "a,,b" gives two entries and an empty string a reply with none.
    if (m_options.discovery != QLatin1String("none")) {
        MsgFENNDiscoveryReply reply;
        reply.set_procedureid(request.proceduretoresolve().procedureid());
        for (const QString &id : m_options.discovery.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            MsgPatchOperationData *entry = reply.add_patchoperationdatalist();
            entry->set_updateid(id.toStdString());
            entry->set_patchtype(OS_PATCH);
            entry->set_patchoperationtype(MsgPatchOperationData::PATCH_INSTALL);
        }
        emit discoveryReplyToManager(QByteArray::fromStdString(reply.SerializeAsString()));
    }
    counted();
}

void FennHostBridge::onLogCollector(QByteArray data)
{
    MsgFENNReply reply;
    reply.ParseFromArray(data.constData(), data.size());
    print("log-collector", masked(reply), reply.mdmtoken() == m_options.token.toStdString());
    counted();
}

void FennHostBridge::onSync(QByteArray data)
{
    MsgFENNReply reply;
    reply.ParseFromArray(data.constData(), data.size());
    print("sync", masked(reply), reply.mdmtoken() == m_options.token.toStdString());
    counted();
}

void FennHostBridge::onReboot(QByteArray data)
{
    RebootSettings settings;
    // The partial parse accepts missing required fields. The token flag is false because no token
    // is checked here.
    settings.ParsePartialFromArray(data.constData(), data.size());
    std::string text;
    google::protobuf::TextFormat::PrintToString(settings, &text);
    print("reboot", text, false);
    counted();
}
