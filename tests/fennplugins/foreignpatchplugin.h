#pragma once

// A Qt plug-in named like a patch plug-in that implements some other
// interface: the patch loader must skip it.

#include <QObject>
#include <QtPlugin>

class ForeignInterface
{
public:
    virtual ~ForeignInterface() = default;
    virtual int answer() const = 0;
};
Q_DECLARE_INTERFACE(ForeignInterface, "org.agent.tests.ForeignInterface")

class ForeignPatchPlugin : public QObject, public ForeignInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.agent.tests.ForeignInterface" FILE "fakepatchplugin.json")
    Q_INTERFACES(ForeignInterface)
public:
    int answer() const override { return 42; }
};
