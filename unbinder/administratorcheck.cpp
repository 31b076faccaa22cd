/*
 * Decides administrator status from the process's effective user and group IDs. The no-argument
 * form takes the group name from the unbinder configuration and passes it on to the named-group
 * form.
 */
#include "administratorcheck.h"

#include "unbinderconfig.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

bool AdministratorCheck::isProcessAdministrator()
{
    return isProcessAdministrator(UnbinderConfig::administratorsGroup());
}

bool AdministratorCheck::isProcessAdministrator(const QString &group)
{
    if (::geteuid() == 0)
        return true;
    if (group.isEmpty())
        return false;
    const QByteArray name = group.toLocal8Bit();
    struct group entry {};
    struct group *found = nullptr;
    // The buffer is a fixed 16 KiB. A group whose entry needs more makes the lookup fail, and that
    // counts as not an administrator.
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    const gid_t admins = found->gr_gid;
    if (::getegid() == admins)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int filled = ::getgroups(count, groups.data());
    for (int i = 0; i < filled; ++i)
        if (groups[static_cast<size_t>(i)] == admins)
            return true;
    return false;
}
