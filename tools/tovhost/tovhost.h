#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;

namespace TOV {
class TovManagerRunner;
}

// Hosts the monitoring manager as the agent's monitoring host does: loads
// it, hands it server messages, answers its last-communication-time
// queries and prints every reply in text form on standard output.
class TovHost : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString path;           // install path: plug-ins in <path>/plugindlls
        QString token;
        QString subDomain;
        QString serverAddress;
        QStringList files;      // message files; "-" is standard input
        int intervalMs = 0;     // wait between two messages
        int durationS = 0;      // 0: no time limit
        int replies = 0;        // 0: no reply limit
        QString lct;            // "auto", "none" or a fixed text
        int lctDelayMs = 0;
    };

    explicit TovHost(const Options &options);
    ~TovHost() override;

    // Loads the manager and starts feeding it; false when a message file
    // cannot be read.
    bool start();
    // The exit code once the event loop has ended.
    int exitCode() const { return m_exitCode; }
    int replyCount() const { return m_replyCount; }

    // A file's messages as the manager takes them: text format (several
    // messages separated by lines "---") is parsed and serialized, anything
    // else is handed over as it is. *note says what was done.
    static QList<QByteArray> messagesFromBytes(const QByteArray &content, const QString &name, QString *note);

signals:
    void messageToManager(QByteArray data);
    void lctToManager(QByteArray lct);

public slots:
    void quit(int exitCode = 0);

private slots:
    void onReply(QByteArray data);
    void onQueryLct();
    void deliverNext();
    void onStdinReadable();
    void onDuration();

private:
    void deliver(const QByteArray &message);
    void takeStdinText(const QByteArray &text, bool atEnd);

    Options m_options;
    std::unique_ptr<TOV::TovManagerRunner> m_runner;
    QList<QByteArray> m_queue;     // messages not yet delivered
    bool m_readStdin = false;
    QSocketNotifier *m_stdinNotifier = nullptr;
    QByteArray m_stdinBuffer;
    int m_stdinScanned = 0;  // where the first line not yet scanned starts
    // A message on standard input over the bound is dropped up to its
    // separator, never held whole: while it lasts, only the line being
    // read is kept, and not even that once it is too long to be a
    // separator (the rest of that line is then no separator either).
    bool m_stdinOversized = false;
    bool m_stdinLineCut = false;
    bool m_delivering = false;
    QElapsedTimer m_clock;
    QDateTime m_lastDelivery;
    int m_replyCount = 0;
    int m_exitCode = 0;
    bool m_quitting = false;
};
