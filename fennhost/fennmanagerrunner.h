#pragma once

#include "fennhostexport.h"

#include <QString>
#include <QThread>

namespace FENN {

class FennManager;
class PatchOperationHandler;
class PatchScanHandler;
class PluginFactory;

// The entry of the patch manager library: init() creates the manager (with
// its factory and handlers on the calling thread), startManager() starts
// the manager's thread. Destroying the runner stops it (stop(), unless done
// before), ends that thread and then deletes the handlers and the factory on
// the calling thread.
class FENNHOST_EXPORT FennManagerRunner
{
public:
    FennManagerRunner();
    // stop(), unless done before.
    ~FennManagerRunner();

    FennManagerRunner(const FennManagerRunner &) = delete;
    FennManagerRunner &operator=(const FennManagerRunner &) = delete;

    void init(const QString &path, const QString &token, const QString &subDomain);
    void startManager();
    // A normal stop, on the thread that called init(): the install under
    // way ends and its results are stored and reported, every task still
    // waiting to be stored is reported failed, and so is a run whose end
    // could not be stored (PatchOperationHandler::stop()); the manager has
    // handed the reports on (its signals, queued to their receivers) before
    // this returns. Every owner's end goes through
    // it (the destructor calls it); a second call does nothing, and so does
    // a call before init(). A task that reaches the manager afterwards is
    // reported failed by the handler as one that came after the stop.
    void stop();

    const FennManager *getManager() const { return manager; }
    QString getOrskToken() const;
    void setOrskToken(const QString &token);
    QString getSubDomain() const;
    void setSubDomain(const QString &subDomain);

private:
    FennManager *manager = nullptr;
    QThread thread;
    PatchOperationHandler *m_operationHandler = nullptr;
    PatchScanHandler *m_scanHandler = nullptr;
    PluginFactory *m_factory = nullptr;
    bool m_stopped = false;
};

} // namespace FENN
