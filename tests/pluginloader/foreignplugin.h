#pragma once

#include <QObject>

// A valid Qt plug-in whose root object answers another interface.
class ForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.agent.Other.Plugin.SomethingElse" FILE "foreignplugin.json")
public:
    ForeignPlugin();
};
