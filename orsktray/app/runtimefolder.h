#pragma once

#include <QString>

// The user's private runtime folder (XDG_RUNTIME_DIR, else a folder Qt
// makes), checked to be a folder owned by this user and reachable by nobody
// else; empty when no such folder can be had.
namespace RuntimeFolder {
QString path();
}
