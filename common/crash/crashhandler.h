#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace TOV {

// The process's crash handler: once installed with a dump folder, a fatal
// signal writes "<uuid>.dmp" into that folder, logs "Application is
// crashed!" at error level into the installing module's log, and the
// process then dies by that signal.
class CrashHandler : public QObject
{
    Q_OBJECT
public:
    // Created on first use (thread-safe); kept until the process ends or
    // the module that holds it is unloaded.
    static CrashHandler &instance();
    // Removes the installed handler.
    ~CrashHandler() override;

    // Installs the handler for the folder. Once installed, further calls
    // change nothing.
    void init(const QString &dumpDir);
    bool isInstalled() const;

public slots:
    void onClickFail();

private:
    CrashHandler();
    Q_DISABLE_COPY(CrashHandler)

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace TOV
