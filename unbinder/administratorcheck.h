#pragma once

#include <QString>

// Whether the calling process acts as an administrator of this machine:
// its effective user is root, or it holds the administrators group
// ("sudo" unless "unbinder.ini" names another) as its effective or a
// supplementary group.
class AdministratorCheck
{
public:
    static bool isProcessAdministrator();
    static bool isProcessAdministrator(const QString &group);
};
