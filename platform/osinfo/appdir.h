#pragma once

#include <QString>

namespace Platform {

// The folder the agent keeps its files in beside the programs ("fenn.db",
// which the package and the patch managers share): the running program's
// folder, or AGENT_APP_DIR when set (tests run in a folder of their own).
// The one rule for both managers.
class AppDir
{
public:
    static QString path();
};

} // namespace Platform
