/*
 * Runs the monitoring manager from the command line and feeds it messages. Message files, and
 * optionally standard input, become serialized MsgTOV messages through messagesFromBytes and wait
 * in m_queue. start loads the manager through the runner, wires its signals both ways and starts
 * delivery. deliverNext sends one queued message per interval on a self-rescheduling timer, and
 * takeStdinText adds messages as input arrives, restarting that chain when it has stopped. Each
 * reply is summarized and printed on standard output, LCT queries are answered from the options,
 * and quit ends the event loop once the reply limit or the time limit is reached.
 */
#include "tovhost.h"

#include "messagebounds.h"
#include "msgtypes.pb.h"
#include "tovmanager.h"
#include "tovmanagerrunner.h"
#include "toolsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the first error of a text-format parse.
class FirstError : public google::protobuf::io::ErrorCollector
{
public:
    // The tokenizer reports zero-based positions, so one is added to each; only the first error is
    // kept, because later ones usually follow from it.
    void AddError(int line, int column, const std::string &message) override
    {
        if (text.isEmpty())
            text = QStringLiteral("line %1, column %2: %3").arg(line + 1).arg(column + 1).arg(QString::fromStdString(message));
    }
    QString text;
};

bool looksLikeText(const QByteArray &bytes)
{
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // Tab, newline, vertical tab, form feed and carriage return pass; other control bytes and
        // DEL mark the content as binary. Bytes from 0x80 up pass, so UTF-8 text counts as text.
        if (u < 0x09 || (u > 0x0d && u < 0x20) || u == 0x7f)
            return false;
    }
    return true;
}

void writeOut(const QByteArray &text)
{
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    // Flushed at once so a reader on a pipe sees each reply as it comes, in step with the notes on
    // standard error.
    fflush(stdout);
}

} // namespace

TovHost::TovHost(const Options &options) : m_options(options) {}

TovHost::~TovHost() = default;

QList<QByteArray> TovHost::messagesFromBytes(const QByteArray &content, const QString &name, QString *note)
{
    if (!looksLikeText(content)) {
        *note = QStringLiteral("%1: binary message, %2 bytes").arg(name).arg(content.size());
        // Binary content is one message, handed over whole.
        return {content};
    }
    // Text: one or more messages separated by lines "---".
    QList<QByteArray> chunks;
    QByteArray current;
    const QList<QByteArray> lines = content.split('\n');
    for (const QByteArray &line : lines) {
        // Example: "a\n---\nb" splits into lines "a", "---", "b" and gives the chunks "a\n" and
        // "b\n".
        if (line.trimmed() == "---") {
            chunks << current;
            current.clear();
        } else {
            current += line + '\n';
        }
    }
    chunks << current;

    QList<QByteArray> messages;
    QStringList notes;
    for (const QByteArray &chunk : chunks) {
        // A blank chunk is skipped only when there are several, so empty input still gives one
        // message: the empty text parses to an empty MsgTOV.
        if (chunk.trimmed().isEmpty() && chunks.size() > 1)
            continue;
        TovProtoMessage::MsgTOV message;
        google::protobuf::TextFormat::Parser parser;
        FirstError errors;
        parser.RecordErrorsTo(&errors);
        if (parser.ParseFromString(chunk.toStdString(), &message)) {
            messages << QByteArray::fromStdString(message.SerializeAsString());
            notes << QStringLiteral("text message, %1 monitor and %2 scheduled tasks")
                         .arg(message.msgmonitortasklist_size())
                         .arg(message.msgscheduledtasklist_size());
        } else {
            // Not a message: hand the bytes over as they are and let the
            // manager judge them.
            messages << chunk;
            notes << QStringLiteral("not a text-format MsgTOV (%1), handed over as %2 raw bytes")
                         .arg(errors.text)
                         .arg(chunk.size());
        }
    }
    *note = name + QStringLiteral(": ") + notes.join(QStringLiteral("; "));
    return messages;
}

bool TovHost::start()
{
    // Files are read in the order given; "-" only marks standard input, which is read after the
    // manager has started.
    for (const QString &file : qAsConst(m_options.files)) {
        if (file == QLatin1String("-")) {
            m_readStdin = true;
            continue;
        }
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "tovhost: cannot read %s: %s\n", qPrintable(file), qPrintable(f.errorString()));
            // An unreadable file ends the start with false, before the manager is loaded.
            return false;
        }
        QByteArray content;
        qint64 size = 0;
        if (!ToolSupport::readMessageFile(f, &content, &size)) {
            fprintf(stderr, "tovhost: %s\n", ToolSupport::oversizeLine(file, size).constData());
            // A file over the size bound is reported and skipped, and the other files are still
            // read.
            continue;
        }
        QString note;
        m_queue << messagesFromBytes(content, file, &note);
        fprintf(stderr, "tovhost: %s\n", qPrintable(note));
    }

    // Reply times are counted from here, just before the manager is loaded.
    m_clock.start();
    m_runner.reset(new TOV::TovManagerRunner);
    m_runner->init(m_options.path, m_options.token, m_options.subDomain, m_options.serverAddress);
    const TOV::TovManager *manager = m_runner->getManager();
    // The connections are made before startManager, so a reply or LCT query sent while it starts
    // is not lost.
    connect(manager, SIGNAL(signalSendToPYLO(QByteArray)), this, SLOT(onReply(QByteArray)));
    connect(manager, SIGNAL(signalQueryLCT()), this, SLOT(onQueryLct()));
    connect(this, SIGNAL(messageToManager(QByteArray)), manager, SLOT(slotReceiveFromPYLO(QByteArray)));
    connect(this, SIGNAL(lctToManager(QByteArray)), manager, SLOT(slotReceiveLCT(QByteArray)));
    m_runner->startManager();

    if (m_readStdin) {
        struct stat st {};
        // A regular file on standard input is read whole at once, since a read notifier suits
        // pipes and terminals; everything else is read as it arrives.
        if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
            QFile in;
            if (in.open(stdin, QIODevice::ReadOnly))
                takeStdinText(in.readAll(), true);
        } else {
            m_stdinNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
            connect(m_stdinNotifier, &QSocketNotifier::activated, this, &TovHost::onStdinReadable);
        }
    }
    if (m_options.durationS > 0)
        QTimer::singleShot(m_options.durationS * 1000, this, &TovHost::onDuration);
    // Starts the timer chain; with an empty queue it just clears m_delivering, and stdin text
    // restarts it later.
    deliverNext();
    return true;
}

void TovHost::deliver(const QByteArray &message)
{
    // Kept for the "auto" answer to LCT queries.
    m_lastDelivery = QDateTime::currentDateTime();
    emit messageToManager(message);
}

void TovHost::deliverNext()
{
    if (m_quitting || m_queue.isEmpty()) {
        m_delivering = false;
        return;
    }
    m_delivering = true;
    deliver(m_queue.takeFirst());
    // Each delivery schedules the next one; an interval of 0 sends the next message on the next
    // turn of the event loop.
    QTimer::singleShot(m_options.intervalMs, this, &TovHost::deliverNext);
}

void TovHost::onStdinReadable()
{
    static char buffer[64 * 1024];
    // A read of 0 bytes (end of input) or below 0 (error) falls through to the final step.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
        takeStdinText(QByteArray(buffer, int(n)), false);
        return;
    }
    // End of input (or an error): what is left is the last message.
    m_stdinNotifier->setEnabled(false);
    takeStdinText(QByteArray(), true);
}

// Standard input carries text-format messages separated by lines "---";
// each is handed over as soon as its separator (or the end) arrives. Only
// the new text is scanned: the lines before m_stdinScanned are known to be
// no separator.
void TovHost::takeStdinText(const QByteArray &text, bool atEnd)
{
    m_stdinBuffer += text;
    QList<QByteArray> complete;
    // Reports an oversized message once; the flag stays set until its separator or the end of
    // input.
    const auto refuse = [this] {
        if (!m_stdinOversized)
            fprintf(stderr, "tovhost: stdin: a message over the bound of %d bytes of one message; not handed over\n",
                    MessageBounds::kMaxMessageBytes);
        m_stdinOversized = true;
    };
    int start = m_stdinScanned;
    for (;;) {
        const int newline = m_stdinBuffer.indexOf('\n', start);
        if (newline < 0)
            break;
        // A line of 64 bytes or more, or the remainder of a line already cut, is never taken as a
        // separator.
        if (!m_stdinLineCut && newline - start < 64
            && m_stdinBuffer.mid(start, newline - start).trimmed() == "---") {
            if (start > MessageBounds::kMaxMessageBytes)
                refuse();
            // The text before the separator is one message, unless it went over the bound.
            if (!m_stdinOversized)
                complete << m_stdinBuffer.left(start);
            // The next message starts fresh after the separator.
            m_stdinOversized = false;
            m_stdinBuffer.remove(0, newline + 1);
            start = 0;
            continue;
        }
        // This line had its newline, so the next line starts whole.
        m_stdinLineCut = false;
        start = newline + 1;
    }
    // The unfinished last line starts here; the next call scans from it.
    m_stdinScanned = start;
    // Over the bound, only the unfinished line is kept, and it is dropped too once it reaches 64
    // bytes, since it can no longer be a separator.
    if (m_stdinBuffer.size() > MessageBounds::kMaxMessageBytes) {
        refuse();
        const QByteArray line = m_stdinBuffer.mid(m_stdinScanned);
        m_stdinLineCut = m_stdinLineCut || line.size() >= 64;
        m_stdinBuffer = m_stdinLineCut ? QByteArray() : line;
        m_stdinScanned = 0;
    }
    if (atEnd) {
        // At the end, the remaining text is the last message unless it is blank or oversized; all
        // stdin state is then reset.
        if (!m_stdinOversized && !m_stdinBuffer.trimmed().isEmpty())
            complete << m_stdinBuffer;
        m_stdinBuffer.clear();
        m_stdinScanned = 0;
        m_stdinOversized = false;
        m_stdinLineCut = false;
    }
    for (const QByteArray &chunk : qAsConst(complete)) {
        if (chunk.trimmed().isEmpty())
            continue;
        QString note;
        m_queue << messagesFromBytes(chunk, QStringLiteral("stdin"), &note);
        fprintf(stderr, "tovhost: %s\n", qPrintable(note));
    }
    // The chain is restarted only when idle, so there are never two timer chains.
    if (!m_delivering)
        deliverNext();
}

void TovHost::onQueryLct()
{
    // "none" leaves the query unanswered.
    if (m_options.lct == QLatin1String("none"))
        return;
    QString text = m_options.lct;
    if (text == QLatin1String("auto")) {
        // Before any delivery, "auto" answers with the current time.
        const QDateTime when = m_lastDelivery.isValid() ? m_lastDelivery : QDateTime::currentDateTime();
        text = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    const QByteArray lct = text.toUtf8();
    if (m_options.lctDelayMs <= 0)
        emit lctToManager(lct);
    else
        QTimer::singleShot(m_options.lctDelayMs, this, [this, lct] { emit lctToManager(lct); });
}

void TovHost::onReply(QByteArray data)
{
    // Replies that arrive after quit are not counted or printed.
    if (m_quitting)
        return;
    ++m_replyCount;
    const double seconds = double(m_clock.elapsed()) / 1000.0;
    // Example: 1234 ms elapsed gives "+1.234 s".
    QByteArray out = QStringLiteral("# reply %1 at +%2 s").arg(m_replyCount).arg(seconds, 0, 'f', 3).toUtf8();
    TovProtoMessage::MsgTOVReply reply;
    if (reply.ParseFromArray(data.constData(), data.size())) {
        // A one-line summary for a person reading along.
        if (reply.has_alert()) {
            out += QStringLiteral(": alert of monitor set \"%1\", %2")
                       .arg(QString::fromStdString(reply.alert().monitorsetid()),
                            QString::fromStdString(TovProtoMessage::TovStatus_Name(reply.alert().status())))
                       .toUtf8();
        } else if (reply.has_procedureresult()) {
            const TovProtoMessage::MsgProcedureReply &result = reply.procedureresult();
            out += QStringLiteral(": procedure \"%1\", %2, %3")
                       .arg(QString::fromStdString(result.procedureid()),
                            QString::fromStdString(
                                TovProtoMessage::MsgProcedureReply::TovProcedureStatus_Name(result.status())),
                            QString::fromStdString(result.launchtype()))
                       .toUtf8();
        }
        out += '\n';
        // The device token is a credential: it is printed masked.
        ToolSupport::maskToken(&reply);
        google::protobuf::TextFormat::Printer printer;
        printer.SetUseUtf8StringEscaping(true);
        std::string text;
        printer.PrintToString(reply, &text);
        out += QByteArray::fromStdString(text);
    } else {
        out += QStringLiteral("\n# not a MsgTOVReply (%1 bytes)\n").arg(data.size()).toUtf8();
    }
    writeOut(out);
    // With replies set to 3, the third reply ends the loop with exit code 0.
    if (m_options.replies > 0 && m_replyCount >= m_options.replies)
        quit(0);
}

void TovHost::onDuration()
{
    // Example: with replies set to 3 and 2 received, the time limit ends the loop with exit code
    // 1.
    if (m_options.replies > 0 && m_replyCount < m_options.replies) {
        fprintf(stderr, "tovhost: %d of %d replies arrived within %d s\n", m_replyCount, m_options.replies,
                m_options.durationS);
        quit(1);
        return;
    }
    quit(0);
}

void TovHost::quit(int exitCode)
{
    // Only the first call sets the exit code; later calls from the reply limit or the time limit
    // change nothing.
    if (m_quitting)
        return;
    m_quitting = true;
    m_exitCode = exitCode;
    QCoreApplication::exit(exitCode);
}
