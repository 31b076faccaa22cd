/*
 * Decides whether a login and password, or the account the process runs as, belong to an
 * administrator. When AGENT_ACCOUNTS_FILE is set, both checks read only that list: the login's
 * line gives a crypt hash and groups, and root by name or an administrator group decides.
 * Otherwise the password goes through PAM and the groups come from the system's user and group
 * databases. The variable is read on every call, so the source can change between calls.
 */
#include "accounts.h"

#include <QByteArray>
#include <QFile>
#include <QTextStream>

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#ifdef AGENT_HAVE_PAM
#include <security/pam_appl.h>
#endif

namespace Platform {

namespace Accounts {

namespace {

// found stays false when no line names the login, and the other fields are then empty.
struct FileAccount
{
    bool found = false;
    QByteArray hash;
    QStringList groups;
};

QString accountsFile()
{
    return QString::fromLocal8Bit(qgetenv("AGENT_ACCOUNTS_FILE"));
}

// Reads at most 1 MiB (1 << 20 bytes), so lines past that are never seen. The first line whose
// first field equals the login wins. For "op:HASH:sudo, staff" the hash is "HASH" and the groups
// are "sudo" and "staff", trimmed, with empty entries dropped. An unreadable file gives a
// not-found account.
FileAccount lookUpFileAccount(const QString &file, const QString &login)
{
    FileAccount account;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return account;
    // An account list is small; a huge file is not one.
    const QByteArray content = f.read(1 << 20);
    for (const QByteArray &rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 2 || QString::fromUtf8(fields.at(0)) != login)
            continue;
        account.found = true;
        account.hash = fields.at(1);
        if (fields.size() > 2) {
            for (const QByteArray &g : fields.at(2).split(','))
                if (!g.trimmed().isEmpty())
                    account.groups << QString::fromUtf8(g.trimmed());
        }
        break;
    }
    return account;
}

// Only a length difference ends the comparison early; otherwise every byte pair is XORed into
// diff, so the time taken does not depend on where the first difference lies.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

bool verifyHash(const QByteArray &hash, const QString &password)
{
    // An empty hash, or one starting with '!' or '*', which commonly mark an account that cannot
    // log in with a password, never verifies.
    if (hash.isEmpty() || hash.startsWith('!') || hash.startsWith('*'))
        return false;
    // crypt_r needs its work area zeroed before use; the stored hash as setting makes it hash the
    // password with the same method and salt, so an equal result means a match.
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *result = crypt_r(password.toUtf8().constData(), hash.constData(), &data);
    // A null result or one starting with '*' is crypt's failure signal, not a hash.
    if (!result || result[0] == '*')
        return false;
    return constantTimeEquals(QByteArray(result), hash);
}

bool inAdministratorGroup(const QStringList &groups)
{
    for (const QString &g : administratorGroups())
        if (groups.contains(g))
            return true;
    return false;
}

// An unknown login gives an empty list. getgrouplist is tried with 64 slots; when the account has
// more it returns -1 and sets count to the number needed, so the list is grown and asked again.
// Group ids with no name are skipped.
QStringList systemGroupsOf(const QString &login, bool *rootUser)
{
    QStringList names;
    *rootUser = false;
    const QByteArray name = login.toUtf8();
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.constData(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return names;
    *rootUser = (pw.pw_uid == 0);
    int count = 64;
    std::vector<gid_t> gids(count);
    if (getgrouplist(name.constData(), pw.pw_gid, gids.data(), &count) < 0) {
        gids.resize(count);
        if (getgrouplist(name.constData(), pw.pw_gid, gids.data(), &count) < 0)
            return names;
    }
    for (int i = 0; i < count; ++i) {
        struct group gr;
        struct group *grFound = nullptr;
        std::vector<char> grBuffer(16384);
        if (getgrgid_r(gids[i], &gr, grBuffer.data(), grBuffer.size(), &grFound) == 0 && grFound)
            names << QString::fromUtf8(gr.gr_name);
    }
    return names;
}

bool systemAccountIsAdministrator(const QString &login)
{
    bool root = false;
    const QStringList groups = systemGroupsOf(login, &root);
    return root || inAdministratorGroup(groups);
}

#ifdef AGENT_HAVE_PAM
struct PamCredentials
{
    QByteArray password;
};

// Only no-echo prompts get the password; any other prompt keeps the empty entry from calloc.
int pamConversation(int count, const struct pam_message **messages, struct pam_response **responses,
                    void *data)
{
    auto *credentials = static_cast<PamCredentials *>(data);
    auto *answers = static_cast<struct pam_response *>(calloc(count, sizeof(struct pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            answers[i].resp = strdup(credentials->password.constData());
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// pam_acct_mgmt runs only after authentication succeeds, and the last status decides the result.
bool pamVerify(const QString &login, const QString &password)
{
    PamCredentials credentials{password.toUtf8()};
    struct pam_conv conversation = {pamConversation, &credentials};
    pam_handle_t *handle = nullptr;
    const QByteArray user = login.toUtf8();
    if (pam_start("login", user.constData(), &conversation, &handle) != PAM_SUCCESS)
        return false;
    int status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    return status == PAM_SUCCESS;
}
#endif

} // namespace

QStringList administratorGroups()
{
    return {QStringLiteral("sudo"), QStringLiteral("wheel"), QStringLiteral("admin")};
}

QString currentUserName()
{
    // The override counts only while an account list is set.
    const QByteArray overridden = qgetenv("AGENT_ACCOUNTS_USER");
    if (!accountsFile().isEmpty() && !overridden.isEmpty())
        return QString::fromUtf8(overridden);
    struct passwd pw;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromUtf8(pw.pw_name);
    return QString();
}

// With an account list, root by name needs only a matching hash. Without a list and without PAM,
// every login fails.
bool checkAdministrator(const QString &login, const QString &password, const QString &domain)
{
    Q_UNUSED(domain);
    if (login.isEmpty() || password.isEmpty())
        return false;
    const QString file = accountsFile();
    if (!file.isEmpty()) {
        const FileAccount account = lookUpFileAccount(file, login);
        return account.found && verifyHash(account.hash, password)
               && (login == QLatin1String("root") || inAdministratorGroup(account.groups));
    }
#ifdef AGENT_HAVE_PAM
    return pamVerify(login, password) && systemAccountIsAdministrator(login);
#else
    return false;
#endif
}

bool currentUserIsAdministrator()
{
    const QString file = accountsFile();
    if (!file.isEmpty()) {
        const QString name = currentUserName();
        const FileAccount account = lookUpFileAccount(file, name);
        return account.found && (name == QLatin1String("root") || inAdministratorGroup(account.groups));
    }
    if (getuid() == 0)
        return true;
    return systemAccountIsAdministrator(currentUserName());
}

} // namespace Accounts

} // namespace Platform
