#include "registry.h"

#include "registrystore.h"
#include "usersession.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtEndian>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Platform {

// ---------------------------------------------------------------- values

namespace {

QByteArray utf16Bytes(const QString &text, bool terminator)
{
    QByteArray out;
    out.resize((text.size() + (terminator ? 1 : 0)) * 2);
    char *p = out.data();
    for (const QChar c : text) {
        qToLittleEndian<quint16>(c.unicode(), p);
        p += 2;
    }
    if (terminator)
        qToLittleEndian<quint16>(0, p);
    return out;
}

} // namespace

RegistryValue RegistryValue::string(const QString &text)
{
    return raw(RegSz, utf16Bytes(text, true));
}

RegistryValue RegistryValue::expandString(const QString &text)
{
    return raw(RegExpandSz, utf16Bytes(text, true));
}

RegistryValue RegistryValue::multiString(const QStringList &texts)
{
    QByteArray data;
    for (const QString &text : texts)
        data += utf16Bytes(text, true);
    data += utf16Bytes(QString(), true);
    return raw(RegMultiSz, data);
}

RegistryValue RegistryValue::dword(quint32 number)
{
    QByteArray data(4, '\0');
    qToLittleEndian<quint32>(number, data.data());
    return raw(RegDword, data);
}

RegistryValue RegistryValue::qword(quint64 number)
{
    QByteArray data(8, '\0');
    qToLittleEndian<quint64>(number, data.data());
    return raw(RegQword, data);
}

RegistryValue RegistryValue::binary(const QByteArray &bytes)
{
    return raw(RegBinary, bytes);
}

RegistryValue RegistryValue::raw(quint32 type, const QByteArray &bytes)
{
    RegistryValue value;
    value.type = type;
    value.data = bytes;
    return value;
}

QString RegistryValue::utf16() const
{
    QString out;
    out.resize(data.size() / 2);
    const char *p = data.constData();
    for (int i = 0; i < out.size(); ++i)
        out[i] = QChar(qFromLittleEndian<quint16>(p + 2 * i));
    return out;
}

QString RegistryValue::toString() const
{
    switch (type) {
    case RegSz:
    case RegExpandSz: {
        const QString all = utf16();
        const int nul = all.indexOf(QChar(0));
        return nul < 0 ? all : all.left(nul);
    }
    case RegMultiSz:
        return toStringList().join(QLatin1Char('\n'));
    case RegDword:
    case RegQword:
        return QString::number(toNumber());
    default:
        return QString();
    }
}

QStringList RegistryValue::toStringList() const
{
    QStringList out;
    const QString all = utf16();
    int start = 0;
    while (start < all.size()) {
        const int nul = all.indexOf(QChar(0), start);
        const int end = nul < 0 ? all.size() : nul;
        if (end == start)
            break;  // the empty string ends the list
        out << all.mid(start, end - start);
        start = end + 1;
    }
    return out;
}

quint64 RegistryValue::toNumber(bool *ok) const
{
    if (type == RegDword && data.size() == 4) {
        if (ok)
            *ok = true;
        return qFromLittleEndian<quint32>(data.constData());
    }
    if (type == RegQword && data.size() == 8) {
        if (ok)
            *ok = true;
        return qFromLittleEndian<quint64>(data.constData());
    }
    if (ok)
        *ok = false;
    return 0;
}

// ---------------------------------------------------------------- store

namespace {

void (*g_beforeCommitHook)() = nullptr;

constexpr qint64 MaxHiveFileSize = 64 * 1024 * 1024;

long errnoToRegistry(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return RegAccessDenied;
    case ENOENT:
        return RegFileNotFound;
    default:
        return RegWriteFault;
    }
}

// Makes a folder (and its missing parents) readable by everybody, writable
// by its owner.
bool makeFolder(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !makeFolder(parent))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0755) == 0 || errno == EEXIST)
        return true;
    return false;
}

uid_t accountUid(const QString &name, gid_t *gid)
{
    struct passwd pw;
    struct passwd *result = nullptr;
    char buffer[4096];
    if (getpwnam_r(QFile::encodeName(name).constData(), &pw, buffer, sizeof buffer, &result) != 0 || !result)
        return uid_t(-1);
    *gid = pw.pw_gid;
    return pw.pw_uid;
}

} // namespace

RegistryStore &RegistryStore::instance()
{
    static RegistryStore store;
    return store;
}

void RegistryStore::setBeforeCommitHook(void (*hook)())
{
    g_beforeCommitHook = hook;
}

QString RegistryStore::filePath(const QString &root, const QString &fileId)
{
    return QDir(root).filePath(fileId + QStringLiteral(".reg"));
}

bool RegistryStore::validUserHiveName(const QString &name)
{
    if (name.isEmpty() || name.size() > 255 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

void RegistryStore::reset()
{
    QMutexLocker locker(&m_mutex);
    m_hives.clear();
}

RegistryStore::Hive &RegistryStore::refresh(const QString &path, long *error)
{
    *error = RegSuccess;
    Hive &hive = m_hives[path];
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno != ENOENT) {
            *error = errnoToRegistry(errno);
            return hive;
        }
        if (!hive.root || hive.exists) {
            hive.root = std::make_unique<RegistryNode>();
            hive.exists = false;
            hive.broken = false;
            hive.mtimeNs = -1;
            hive.size = -1;
            hive.inode = 0;
        }
        return hive;
    }
    const qint64 mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (hive.root && hive.exists && hive.mtimeNs == mtimeNs && hive.size == qint64(st.st_size)
        && hive.inode == quint64(st.st_ino))
        return hive;

    auto root = std::make_unique<RegistryNode>();
    bool broken = false;
    if (st.st_size > MaxHiveFileSize) {
        qWarning() << "Registry: hive file too large, not read:" << path;
        broken = true;
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = RegAccessDenied;
            return hive;
        }
        QStringList problems;
        if (!RegistryText::read(file.readAll(), root.get(), &problems)) {
            broken = true;
            for (const QString &problem : qAsConst(problems).mid(0, 20))
                qWarning() << "Registry: unreadable line left out of" << path << problem;
        }
    }
    hive.root = std::move(root);
    hive.exists = true;
    hive.broken = broken;
    hive.mtimeNs = mtimeNs;
    hive.size = qint64(st.st_size);
    hive.inode = quint64(st.st_ino);
    return hive;
}

long RegistryStore::read(const QString &fileId, const std::function<long(const RegistryNode &)> &f)
{
    const QString path = filePath(Registry::rootPath(), fileId);
    QMutexLocker locker(&m_mutex);
    long error = RegSuccess;
    Hive &hive = refresh(path, &error);
    if (error != RegSuccess)
        return error;
    return f(*hive.root);
}

long RegistryStore::write(const QString &fileId, const std::function<long(RegistryNode &, bool *)> &f)
{
    const QString path = filePath(Registry::rootPath(), fileId);
    const bool userHive = fileId.startsWith(QLatin1String("HKU/"));
    QMutexLocker locker(&m_mutex);
    if (!makeFolder(QFileInfo(path).absolutePath()))
        return errnoToRegistry(errno);

    // One writer at a time across processes; readers need no lock because
    // a hive file is only ever replaced whole.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(30000);
    if (!lock.tryLock(10000))
        return lock.error() == QLockFile::PermissionError ? RegAccessDenied : RegWriteFault;

    long error = RegSuccess;
    Hive &hive = refresh(path, &error);
    if (error != RegSuccess)
        return error;
    if (hive.broken)
        return RegBadDatabase;  // writing would lose the lines that could not be read

    bool changed = false;
    const long result = f(*hive.root, &changed);
    if (result != RegSuccess || !changed)
        return result;

    const QByteArray text = RegistryText::write(*hive.root);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        hive.mtimeNs = -1;  // read the file again next time: the change is lost
        return RegAccessDenied;
    }
    // Machine settings are readable by every account; a user's hive only by
    // its user.
    ::fchmod(file.handle(), userHive ? 0600 : 0644);
    if (userHive && geteuid() == 0) {
        gid_t gid = 0;
        const uid_t uid = accountUid(fileId.mid(4), &gid);
        if (uid != uid_t(-1) && ::fchown(file.handle(), uid, gid) != 0)
            qWarning() << "Registry: cannot hand the hive file to its user:" << path;
    }
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        hive.mtimeNs = -1;
        return RegWriteFault;
    }
    file.flush();
    ::fsync(file.handle());
    if (g_beforeCommitHook)
        g_beforeCommitHook();
    if (!file.commit()) {
        hive.mtimeNs = -1;
        return RegWriteFault;
    }
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        hive.exists = true;
        hive.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        hive.size = qint64(st.st_size);
        hive.inode = quint64(st.st_ino);
    } else {
        hive.mtimeNs = -1;
    }
    return RegSuccess;
}

// ---------------------------------------------------------------- registry

namespace Registry {

QString rootPath()
{
    const QString fromEnvironment = qEnvironmentVariable("AGENT_REGISTRY_ROOT");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QString programDir = QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir(programDir).filePath(QStringLiteral("registry"));
}

int bitness()
{
    static QMutex mutex;
    static QString cachedFor;
    static qint64 cachedStamp = -2;
    static int cachedValue = 0;

    const QString overridePath = QDir(rootPath()).filePath(QStringLiteral("bitness"));
    const QFileInfo info(overridePath);
    const qint64 stamp = info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1;
    QMutexLocker locker(&mutex);
    if (cachedFor == overridePath && cachedStamp == stamp)
        return cachedValue;

    int value = 0;
    QFile file(overridePath);
    if (stamp != -1 && file.open(QIODevice::ReadOnly)) {
        const QByteArray word = file.read(64).trimmed();
        value = word == "64" ? 2 : word == "32" ? 1 : 0;
    } else {
        struct utsname name;
        if (::uname(&name) == 0) {
            const QByteArray machine(name.machine);
            value = (machine.contains("64") || machine == "s390x") ? 2 : 1;
        }
    }
    cachedFor = overridePath;
    cachedStamp = stamp;
    cachedValue = value;
    return value;
}

QString currentUserHiveName()
{
    const uid_t uid = Impersonation::currentFsUid();
    struct passwd pw;
    struct passwd *result = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &result) == 0 && result)
        return QFile::decodeName(pw.pw_name);
    return QString::number(uid);
}

void reset()
{
    RegistryStore::instance().reset();
}

} // namespace Registry

// ---------------------------------------------------------------- keys

namespace {

const QString Hklm = QStringLiteral("HKLM");

QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// A 32-bit program on a 64-bit system sees HKLM\SOFTWARE\Wow6432Node in
// place of HKLM\SOFTWARE unless it asks for the 64-bit view.
void redirect(const QString &fileId, QStringList *path, quint32 access)
{
    if (fileId != Hklm || path->isEmpty())
        return;
    const bool view64 = (access & KeyWow64_64Key) && !(access & KeyWow64_32Key);
    if (view64 || Registry::bitness() != 2)
        return;
    if (RegistryNode::fold(path->at(0)) != QLatin1String("software"))
        return;
    if (path->size() > 1 && RegistryNode::fold(path->at(1)) == QLatin1String("wow6432node"))
        return;
    path->insert(1, QStringLiteral("Wow6432Node"));
}

bool validKeyName(const QString &name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            return false;
    }
    return true;
}

void setError(long *error, long value)
{
    if (error)
        *error = value;
}

} // namespace

namespace {

// Where a hive and a path inside it lead: the hive file and the path in it.
// fileId is empty for the root of HKEY_USERS.
bool locate(RegistryHive hive, const QStringList &parts, quint32 access, QString *fileId,
            QStringList *path, long *error)
{
    switch (hive) {
    case HiveLocalMachine:
        *fileId = Hklm;
        *path = parts;
        break;
    case HiveClassesRoot:
        *fileId = Hklm;
        *path = QStringList{QStringLiteral("SOFTWARE"), QStringLiteral("Classes")} + parts;
        break;
    case HiveCurrentUser: {
        const QString user = Registry::currentUserHiveName();
        if (!RegistryStore::validUserHiveName(user)) {
            setError(error, RegFileNotFound);
            return false;
        }
        *fileId = QStringLiteral("HKU/") + user;
        *path = parts;
        break;
    }
    case HiveUsers:
        if (parts.isEmpty()) {
            fileId->clear();
            path->clear();
            return true;
        }
        if (!RegistryStore::validUserHiveName(parts.first())) {
            setError(error, RegFileNotFound);
            return false;
        }
        *fileId = QStringLiteral("HKU/") + parts.first();
        *path = parts.mid(1);
        break;
    default:
        setError(error, RegInvalidHandle);
        return false;
    }
    redirect(*fileId, path, access);
    return true;
}

bool userHiveFileExists(const QString &fileId)
{
    return QFileInfo::exists(RegistryStore::filePath(Registry::rootPath(), fileId));
}

} // namespace

namespace {

// Runs f on the node of a key that exists; RegKeyDeleted when it is gone.
long readNode(const QString &file, const QStringList &path, const std::function<long(const RegistryNode &)> &f)
{
    return RegistryStore::instance().read(file, [&](const RegistryNode &root) {
        const RegistryNode *node = root.find(path);
        return node ? f(*node) : long(RegKeyDeleted);
    });
}

// Changes the node of a key that exists and stamps its last-write time.
long editNode(const QString &file, const QStringList &path, const std::function<long(RegistryNode &)> &f)
{
    return RegistryStore::instance().write(file, [&](RegistryNode &root, bool *changed) {
        RegistryNode *node = root.find(path);
        if (!node)
            return long(RegKeyDeleted);
        const long result = f(*node);
        if (result == RegSuccess) {
            node->lastWriteMs = QDateTime::currentMSecsSinceEpoch();
            *changed = true;
        }
        return result;
    });
}

} // namespace

RegistryKey RegistryKey::open(RegistryHive hive, const QString &path, quint32 access, long *error)
{
    RegistryKey key;
    const QStringList parts = splitPath(path);
    if (!locate(hive, parts, access, &key.m_file, &key.m_path, error))
        return RegistryKey();
    key.m_hive = hive;
    key.m_access = access;
    if (key.m_file.isEmpty()) {
        key.m_valid = true;
        setError(error, RegSuccess);
        return key;
    }
    // HKEY_USERS\<name> exists when the user's hive file does.
    if (hive == HiveUsers && key.m_path.isEmpty() && !userHiveFileExists(key.m_file)) {
        setError(error, RegFileNotFound);
        return RegistryKey();
    }
    const QStringList storedPath = key.m_path;
    const long result = RegistryStore::instance().read(key.m_file, [&](const RegistryNode &root) {
        return root.find(storedPath) ? long(RegSuccess) : long(RegFileNotFound);
    });
    setError(error, result);
    if (result != RegSuccess)
        return RegistryKey();
    key.m_valid = true;
    return key;
}

namespace {

// Creates the stored path of a located key with its missing parents.
long createStored(const QString &fileId, const QStringList &storedPath, bool *isNew)
{
    *isNew = false;
    return RegistryStore::instance().write(fileId, [&](RegistryNode &root, bool *changed) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        RegistryNode *node = &root;
        for (const QString &part : storedPath) {
            RegistryNode *next = node->child(part);
            if (!next) {
                node->lastWriteMs = now;
                next = node->addChild(part, now);
                *isNew = true;
            }
            node = next;
        }
        // A new user hive is written even when it holds nothing yet.
        *changed = *isNew || !userHiveFileExists(fileId);
        return long(RegSuccess);
    });
}

bool validPath(const QStringList &parts)
{
    for (const QString &part : parts) {
        if (!validKeyName(part))
            return false;
    }
    return true;
}

} // namespace

RegistryKey RegistryKey::create(RegistryHive hive, const QString &path, quint32 access, long *error,
                                bool *created)
{
    if (created)
        *created = false;
    RegistryKey key;
    const QStringList parts = splitPath(path);
    if (!validPath(parts)) {
        setError(error, RegInvalidParameter);
        return RegistryKey();
    }
    if (!locate(hive, parts, access, &key.m_file, &key.m_path, error))
        return RegistryKey();
    key.m_hive = hive;
    key.m_access = access;
    if (key.m_file.isEmpty()) {
        key.m_valid = true;
        setError(error, RegSuccess);
        return key;
    }
    bool isNew = false;
    const long result = createStored(key.m_file, key.m_path, &isNew);
    setError(error, result);
    if (result != RegSuccess)
        return RegistryKey();
    if (created)
        *created = isNew;
    key.m_valid = true;
    return key;
}

RegistryKey RegistryKey::openSubKey(const QString &path, long *error) const
{
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return RegistryKey();
    }
    if (m_file.isEmpty())
        return open(HiveUsers, path, m_access, error);
    RegistryKey key = *this;
    key.m_path += splitPath(path);
    redirect(key.m_file, &key.m_path, m_access);
    const QStringList storedPath = key.m_path;
    const long result = RegistryStore::instance().read(key.m_file, [&](const RegistryNode &root) {
        return root.find(storedPath) ? long(RegSuccess) : long(RegFileNotFound);
    });
    setError(error, result);
    return result == RegSuccess ? key : RegistryKey();
}

RegistryKey RegistryKey::createSubKey(const QString &path, long *error) const
{
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return RegistryKey();
    }
    if (m_file.isEmpty())
        return create(HiveUsers, path, m_access, error);
    const QStringList parts = splitPath(path);
    if (!validPath(parts)) {
        setError(error, RegInvalidParameter);
        return RegistryKey();
    }
    RegistryKey key = *this;
    key.m_path += parts;
    redirect(key.m_file, &key.m_path, m_access);
    bool isNew = false;
    const long result = createStored(key.m_file, key.m_path, &isNew);
    setError(error, result);
    return result == RegSuccess ? key : RegistryKey();
}

QString RegistryKey::storedPath() const
{
    return m_path.join(QLatin1Char('\\'));
}

QString RegistryKey::hiveFilePath() const
{
    return m_file.isEmpty() ? QDir(Registry::rootPath()).filePath(QStringLiteral("HKU"))
                            : RegistryStore::filePath(Registry::rootPath(), m_file);
}

long RegistryKey::queryValue(const QString &name, RegistryValue *value) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegFileNotFound;
    return readNode(m_file, m_path, [&](const RegistryNode &node) {
        const int index = node.valueIndex(name);
        if (index < 0)
            return long(RegFileNotFound);
        if (value)
            *value = node.values[size_t(index)].second;
        return long(RegSuccess);
    });
}

bool RegistryKey::hasValue(const QString &name) const
{
    return queryValue(name, nullptr) == RegSuccess;
}

QString RegistryKey::stringValue(const QString &name, const QString &defaultText) const
{
    RegistryValue value;
    if (queryValue(name, &value) != RegSuccess)
        return defaultText;
    return value.toString();
}

long RegistryKey::setValue(const QString &name, const RegistryValue &value)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    if (name.size() > 16383)
        return RegInvalidParameter;
    return editNode(m_file, m_path, [&](RegistryNode &node) {
        const int index = node.valueIndex(name);
        if (index >= 0)
            node.values[size_t(index)].second = value;
        else
            node.values.emplace_back(name, value);
        return long(RegSuccess);
    });
}

long RegistryKey::deleteValue(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegFileNotFound;
    return editNode(m_file, m_path, [&](RegistryNode &node) {
        const int index = node.valueIndex(name);
        if (index < 0)
            return long(RegFileNotFound);
        node.values.erase(node.values.begin() + index);
        return long(RegSuccess);
    });
}

QStringList RegistryKey::valueNames(long *error) const
{
    QStringList names;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return names;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return names;
    }
    setError(error, readNode(m_file, m_path, [&](const RegistryNode &node) {
        for (const auto &entry : node.values)
            names << entry.first;
        return long(RegSuccess);
    }));
    return names;
}

long RegistryKey::enumValue(int index, QString *name, RegistryValue *value) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegNoMoreItems;
    return readNode(m_file, m_path, [&](const RegistryNode &node) {
        if (index < 0 || size_t(index) >= node.values.size())
            return long(RegNoMoreItems);
        if (name)
            *name = node.values[size_t(index)].first;
        if (value)
            *value = node.values[size_t(index)].second;
        return long(RegSuccess);
    });
}

namespace {

QStringList userHiveNames()
{
    QStringList names;
    QDir dir(QDir(Registry::rootPath()).filePath(QStringLiteral("HKU")));
    const QStringList files = dir.entryList({QStringLiteral("*.reg")}, QDir::Files, QDir::Name);
    for (const QString &file : files)
        names << file.left(file.size() - 4);
    return names;
}

} // namespace

QStringList RegistryKey::subKeyNames(long *error) const
{
    QStringList names;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return names;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return userHiveNames();
    }
    setError(error, readNode(m_file, m_path, [&](const RegistryNode &node) {
        for (const auto &child : node.children)
            names << child.second->name;
        return long(RegSuccess);
    }));
    return names;
}

long RegistryKey::enumKey(int index, QString *name, QDateTime *lastWrite) const
{
    if (!m_valid)
        return RegInvalidHandle;
    if (index < 0)
        return RegNoMoreItems;
    if (m_file.isEmpty()) {
        const QStringList users = userHiveNames();
        if (index >= users.size())
            return RegNoMoreItems;
        if (name)
            *name = users.at(index);
        if (lastWrite) {
            *lastWrite = QFileInfo(RegistryStore::filePath(Registry::rootPath(),
                                                           QStringLiteral("HKU/") + users.at(index)))
                             .lastModified()
                             .toUTC();
        }
        return RegSuccess;
    }
    return readNode(m_file, m_path, [&](const RegistryNode &node) {
        if (size_t(index) >= node.children.size())
            return long(RegNoMoreItems);
        const RegistryNode &child = *std::next(node.children.begin(), index)->second;
        if (name)
            *name = child.name;
        if (lastWrite)
            *lastWrite = QDateTime::fromMSecsSinceEpoch(child.lastWriteMs, Qt::UTC);
        return long(RegSuccess);
    });
}

namespace {

long removeSubKey(const QString &file, const QStringList &keyPath, const QString &name, bool tree)
{
    const QStringList sub = splitPath(name);
    return RegistryStore::instance().write(file, [&](RegistryNode &root, bool *changed) {
        RegistryNode *node = root.find(keyPath);
        if (!node)
            return long(RegKeyDeleted);
        if (sub.isEmpty()) {
            if (!tree)
                return long(RegInvalidParameter);
            node->children.clear();
            node->values.clear();
        } else {
            RegistryNode *parent = node->find(sub.mid(0, sub.size() - 1));
            RegistryNode *target = parent ? parent->child(sub.last()) : nullptr;
            if (!target)
                return long(RegFileNotFound);
            if (!tree && !target->children.empty())
                return long(RegAccessDenied);
            parent->children.erase(RegistryNode::fold(sub.last()));
            node = parent;
        }
        node->lastWriteMs = QDateTime::currentMSecsSinceEpoch();
        *changed = true;
        return long(RegSuccess);
    });
}

} // namespace

long RegistryKey::deleteSubKey(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    return removeSubKey(m_file, m_path, name, false);
}

long RegistryKey::deleteTree(const QString &name)
{
    if (!m_valid)
        return RegInvalidHandle;
    if (m_file.isEmpty())
        return RegAccessDenied;
    return removeSubKey(m_file, m_path, name, true);
}

QDateTime RegistryKey::lastWriteTime(long *error) const
{
    QDateTime when;
    if (!m_valid) {
        setError(error, RegInvalidHandle);
        return when;
    }
    if (m_file.isEmpty()) {
        setError(error, RegSuccess);
        return QFileInfo(hiveFilePath()).lastModified().toUTC();
    }
    setError(error, readNode(m_file, m_path, [&](const RegistryNode &node) {
        when = QDateTime::fromMSecsSinceEpoch(node.lastWriteMs, Qt::UTC);
        return long(RegSuccess);
    }));
    return when;
}

} // namespace Platform
