#include "dpkgseed.h"

#include "registry.h"
#include "registrystore.h"

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace DpkgSeed {

namespace {

const QString UninstallPath = QStringLiteral("Microsoft\\Windows\\CurrentVersion\\Uninstall");
const QString UninstallPrefix = QStringLiteral("dpkg --remove ");

bool is32BitArchitecture(const QString &arch)
{
    static const QSet<QString> names{QStringLiteral("i386"), QStringLiteral("armhf"), QStringLiteral("armel"),
                                     QStringLiteral("mipsel"), QStringLiteral("powerpc")};
    return names.contains(arch);
}

QString nativeArchitecture()
{
    // The architecture dpkg was built for; packages of it carry no suffix.
#if defined(__x86_64__)
    return QStringLiteral("amd64");
#elif defined(__aarch64__)
    return QStringLiteral("arm64");
#elif defined(__i386__)
    return QStringLiteral("i386");
#else
    return QString();
#endif
}

// The fields of one paragraph of the status file that the seeding uses,
// as pieces of the file's text (valid while the text is).
struct Paragraph
{
    QByteArray package, status, architecture, version, maintainer, installedSize;

    void clear() { *this = Paragraph(); }
    bool isEmpty() const
    {
        return package.isNull() && status.isNull() && architecture.isNull() && version.isNull()
            && maintainer.isNull() && installedSize.isNull();
    }
};

QString localDate(time_t time);

// A decimal number as QByteArray::toUInt reads it, without a copy: 0 when
// the text is not one.
quint32 unsignedNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 10)
        return text.isEmpty() ? 0 : text.toUInt();
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return text.toUInt();  // signs and other forms: the general reader
        value = value * 10 + quint64(c - '0');
    }
    return value > 0xFFFFFFFFu ? 0 : quint32(value);
}

// Dates of times already seen (packages installed together share them).
struct DateCache
{
    time_t time = -1;
    QString date;
};

// "yyyyMMdd" of the modification time (local time) of a file in a folder,
// empty when the file cannot be seen.
QString modificationDate(int folder, const QByteArray &name, DateCache *cache)
{
    struct stat st;
    if (folder < 0 || ::fstatat(folder, name.constData(), &st, 0) != 0)
        return QString();
    if (st.st_mtime == cache->time)
        return cache->date;
    cache->time = st.st_mtime;
    cache->date = localDate(st.st_mtime);
    return cache->date;
}

QString localDate(time_t time)
{
    struct tm local;
    if (!::localtime_r(&time, &local))
        return QString();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return QString::fromLatin1(text);
}

bool finish(const Paragraph &fields, int infoDir, const QString &native, DateCache *dates, DpkgPackage *package)
{
    if (!fields.status.endsWith(" installed"))
        return false;
    const QString name = QString::fromUtf8(fields.package);
    package->architecture = QString::fromUtf8(fields.architecture);
    const bool foreign = package->architecture != QLatin1String("all") && !native.isEmpty()
        && package->architecture != native;
    package->name = foreign ? name + QLatin1Char(':') + package->architecture : name;
    package->version = QString::fromUtf8(fields.version);
    const int mail = fields.maintainer.indexOf('<');
    const QByteArray maintainer = mail >= 0 ? QByteArray::fromRawData(fields.maintainer.constData(), mail)
                                            : fields.maintainer;
    package->maintainer = QString::fromUtf8(maintainer).trimmed();
    package->installedSizeKiB = unsignedNumber(fields.installedSize);
    if (fields.package.contains('/'))
        return true;  // not a name of a file in the folder
    package->installDate = modificationDate(infoDir, fields.package + ".list", dates);
    if (package->installDate.isEmpty())
        package->installDate = modificationDate(infoDir, fields.package + ':' + fields.architecture + ".list", dates);
    return true;
}

} // namespace

QVector<DpkgPackage> readStatus(const QString &statusPath, const QString &infoDir)
{
    QVector<DpkgPackage> packages;
    QFile file(statusPath);
    if (!file.open(QIODevice::ReadOnly))
        return packages;
    const QByteArray text = file.readAll();
    const int info = ::open(QFile::encodeName(infoDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QString native = nativeArchitecture();
    Paragraph fields;
    DateCache dates;
    auto flush = [&]() {
        if (fields.isEmpty())
            return;
        DpkgPackage package;
        if (finish(fields, info, native, &dates, &package) && !package.name.isEmpty())
            packages << package;
        fields.clear();
    };
    const char *const data = text.constData();
    const int size = text.size();
    for (int start = 0; start < size;) {
        const char *newline = static_cast<const char *>(std::memchr(data + start, '\n', size_t(size - start)));
        const int end = newline ? int(newline - data) : size;
        const int lineStart = start;
        start = end + 1;
        if (end == lineStart) {
            flush();
            continue;
        }
        const char first = data[lineStart];
        if (first == ' ' || first == '\t')
            continue;  // continuation of a long field (descriptions, conffiles)
        const char *colon = static_cast<const char *>(std::memchr(data + lineStart, ':', size_t(end - lineStart)));
        if (!colon || colon == data + lineStart)
            continue;
        const char *name = data + lineStart;
        const int nameSize = int(colon - name);
        auto is = [&](const char *text, int size) { return nameSize == size && std::memcmp(name, text, size_t(size)) == 0; };
        QByteArray *field = is("Package", 7) ? &fields.package
            : is("Status", 6) ? &fields.status
            : is("Architecture", 12) ? &fields.architecture
            : is("Version", 7) ? &fields.version
            : is("Maintainer", 10) ? &fields.maintainer
            : is("Installed-Size", 14) ? &fields.installedSize
            : nullptr;
        if (field) {
            // The value without the blanks around it, as a piece of the text.
            const char *from = colon + 1;
            const char *to = data + end;
            auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
            while (from < to && blank(*from))
                ++from;
            while (to > from && blank(to[-1]))
                --to;
            *field = QByteArray::fromRawData(from, int(to - from));
        }
    }
    flush();
    if (info >= 0)
        ::close(info);
    return packages;
}

long seedUninstallKeys(const QVector<DpkgPackage> &packages)
{
    const bool wow64 = Registry::bitness() == 2;
    return RegistryStore::instance().write(QStringLiteral("HKLM"), [&](RegistryNode &root, bool *changed) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        auto ensure = [&](const QStringList &path) {
            RegistryNode *node = &root;
            for (const QString &part : path) {
                RegistryNode *next = node->child(part);
                node = next ? next : node->addChild(part, now);
            }
            return node;
        };
        const QStringList base64 = QStringList{QStringLiteral("SOFTWARE")} + UninstallPath.split(QLatin1Char('\\'));
        const QStringList base32 = QStringList{QStringLiteral("SOFTWARE"), QStringLiteral("Wow6432Node")}
            + UninstallPath.split(QLatin1Char('\\'));
        RegistryNode *keys64 = ensure(base64);
        RegistryNode *keys32 = wow64 ? ensure(base32) : keys64;

        QSet<QString> seeded64;
        QSet<QString> seeded32;
        for (const DpkgPackage &package : packages) {
            const bool narrow = wow64 && is32BitArchitecture(package.architecture);
            RegistryNode *parent = narrow ? keys32 : keys64;
            QString folded;
            RegistryNode *key = parent->childOrAdd(package.name, now, &folded);
            (narrow ? seeded32 : seeded64).insert(folded);
            key->values.clear();
            key->values.reserve(6);
            key->values.emplace_back(QStringLiteral("DisplayName"), RegistryValue::string(package.name));
            key->values.emplace_back(QStringLiteral("DisplayVersion"), RegistryValue::string(package.version));
            key->values.emplace_back(QStringLiteral("Publisher"), RegistryValue::string(package.maintainer));
            key->values.emplace_back(QStringLiteral("EstimatedSize"), RegistryValue::dword(package.installedSizeKiB));
            if (!package.installDate.isEmpty())
                key->values.emplace_back(QStringLiteral("InstallDate"), RegistryValue::string(package.installDate));
            key->values.emplace_back(QStringLiteral("UninstallString"),
                                     RegistryValue::string(UninstallPrefix + package.name));
            key->lastWriteMs = now;
        }
        // Keys of packages that an earlier seeding wrote and that are gone.
        auto prune = [&](RegistryNode *parent, const QSet<QString> &keep) {
            for (auto it = parent->children.begin(); it != parent->children.end();) {
                if (keep.contains(it->first)) {
                    ++it;
                    continue;
                }
                const int index = it->second->valueIndex(QStringLiteral("UninstallString"));
                const bool ours = index >= 0
                    && it->second->values[size_t(index)].second.toString().startsWith(UninstallPrefix);
                if (ours)
                    it = parent->removeChild(it);
                else
                    ++it;
            }
        };
        prune(keys64, seeded64);
        if (keys32 != keys64)
            prune(keys32, seeded32);
        keys64->lastWriteMs = now;
        keys32->lastWriteMs = now;
        *changed = true;
        return long(RegSuccess);
    });
}

} // namespace DpkgSeed

} // namespace Platform
