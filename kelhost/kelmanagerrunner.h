#pragma once

#include "kelhostexport.h"

#include <QString>
#include <QThread>

namespace KEL {

class KelManager;

// What the bridge holds: the manager on a thread of its own.
class KELHOST_EXPORT KelManagerRunner
{
public:
    KelManagerRunner();
    // stop(), unless done before.
    ~KelManagerRunner();
    // A normal stop, on the thread that called init(): the manager comes
    // over to this thread and its own ends; then the manager stops (each
    // task still waiting in memory, or reaching it meanwhile, is reported
    // failed, and the reports reach the portal) and goes, with the handlers
    // and the factory, while the process still lives. Every owner's end goes
    // through it (the destructor calls it; a second call does nothing).
    void stop();

    KelManagerRunner(const KelManagerRunner &) = delete;
    KelManagerRunner &operator=(const KelManagerRunner &) = delete;

    void init(const QString &path, const QString &token, const QString &subDomain, const QString &url);
    void startManager();

    const KelManager *getManager() const { return m_manager; }
    KelManager *manager() const { return m_manager; }
    QString getOrskToken() const;
    QString getSubDomain() const;
    void setOrskToken(const QString &token);
    void setSubDomain(const QString &subDomain);

private:
    KelManager *m_manager = nullptr;
    QThread m_thread;
};

} // namespace KEL
