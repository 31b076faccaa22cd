#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace FENN {
class FennManagerRunner;
}

// Plays the patch bridge for the patch manager library: connects to the
// manager by signature, hands it tasks, answers discovery requests from a
// given update list and prints every outgoing message in text format.
class FennHostBridge : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString path;              // plug-ins in <path>/plugindlls
        QString token;
        QString subDomain;
        QStringList files;         // task files
        QString discovery;         // "none", "" (empty list) or "id1,id2"
        bool missingScan = false;  // ask for a missing-patch scan at start
        int durationS = 0;
        int messages = 0;          // quit after this many outgoing messages
    };

    explicit FennHostBridge(const Options &options);
    ~FennHostBridge() override;

    bool start();
    int exitCode() const { return m_exitCode; }
    int messageCount() const { return m_count; }

    // Text format (several tasks separated by lines "---") becomes
    // serialized MsgFENN; anything else is handed over as it is.
    static QList<QByteArray> tasksFromBytes(const QByteArray &content);

signals:
    void taskToManager(QByteArray data);
    void discoveryReplyToManager(QByteArray data);
    void startMissingScan();

public slots:
    // The run's one end (its time, its count of messages, SIGTERM, SIGINT):
    // the manager's normal stop, its reports printed, then the event loop
    // ends with exitCode. A second call does nothing.
    void quit(int exitCode = 0);

private slots:
    void onDiscoveryRequest(QByteArray data);
    void onLogCollector(QByteArray data);
    void onSync(QByteArray data);
    void onReboot(QByteArray data);

private:
    void print(const char *kind, const std::string &text, bool tokenAsGiven);
    void counted();

    Options m_options;
    std::unique_ptr<FENN::FennManagerRunner> m_runner;
    QList<QByteArray> m_tasks;
    int m_count = 0;
    int m_exitCode = 0;
    bool m_quitting = false;
};
