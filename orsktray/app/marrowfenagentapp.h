#pragma once

#include "qtsingleapplication.h"

class ControllerAgent;
class GuiInterface;

// The tray program's application object: single instance per user, the
// message words of later starts, the deferred start of the director and
// the controller.
class MarrowfenAgentApp : public SharedTools::QtSingleApplication
{
    Q_OBJECT
public:
    static constexpr const char *AppId = "veltan_brel_app_id";
    static constexpr const char *Version = "6.5.6366.17043";

    MarrowfenAgentApp(const QString &appId, int &argc, char **argv);

    ControllerAgent *controller() const { return m_controller; }

public slots:
    void messageReceivedFromOtherInst(QString message, QString notification = QString());

private slots:
    void initialization();
    void doSetupApplicationStyleSheet();

private:
    ControllerAgent *m_controller = nullptr;
};
