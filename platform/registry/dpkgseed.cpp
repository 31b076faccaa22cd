#include "dpkgseed.h"

#include "registry.h"
#include "registrystore.h"

#include <QDateTime>
#include <QFile>
#include <QtEndian>

#include <algorithm>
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
    return arch == QLatin1String("i386") || arch == QLatin1String("armhf") || arch == QLatin1String("armel")
        || arch == QLatin1String("mipsel") || arch == QLatin1String("powerpc");
}

// A REG_SZ value of prefix and text, the prefix given as its UTF-16 bytes.
RegistryValue prefixedString(const QByteArray &prefix, const QString &text)
{
    QByteArray data(prefix.size() + (text.size() + 1) * 2, Qt::Uninitialized);
    char *p = data.data();
    std::memcpy(p, prefix.constData(), size_t(prefix.size()));
    p += prefix.size();
    for (const QChar c : text) {
        qToLittleEndian<quint16>(c.unicode(), p);
        p += 2;
    }
    qToLittleEndian<quint16>(0, p);
    return RegistryValue::raw(RegSz, data);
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

// A piece of the status file's text: size -1 when the field is absent.
struct Piece
{
    const char *data = nullptr;
    int size = -1;

    bool isNull() const { return size < 0; }
    int length() const { return size < 0 ? 0 : size; }
    bool endsWith(const char *text, int textSize) const
    {
        return size >= textSize && std::memcmp(data + size - textSize, text, size_t(textSize)) == 0;
    }
    bool operator==(const Piece &other) const
    {
        return size == other.size && (size <= 0 || std::memcmp(data, other.data, size_t(size)) == 0);
    }
    // As QString::fromUtf8 reads a QByteArray: up to its first NUL.
    QString text() const { return size < 0 ? QString() : QString::fromUtf8(data, int(qstrnlen(data, uint(size)))); }
};

// The fields of one paragraph of the status file that the seeding uses,
// as pieces of the file's text (valid while the text is).
struct Paragraph
{
    Piece package, status, architecture, version, maintainer, installedSize, multiArch;

    void clear() { *this = Paragraph(); }
    bool isEmpty() const
    {
        return package.isNull() && status.isNull() && architecture.isNull() && version.isNull()
            && maintainer.isNull() && installedSize.isNull() && multiArch.isNull();
    }
};

QString localDate(time_t time);

// A decimal number as QByteArray::toUInt reads it: 0 when the text is not
// one.
quint32 unsignedNumber(const Piece &text)
{
    if (text.size <= 0)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(text.data, text.size);
    if (text.size > 10)
        return bytes.toUInt();
    quint64 value = 0;
    for (int i = 0; i < text.size; ++i) {
        const char c = text.data[i];
        if (c < '0' || c > '9')
            return bytes.toUInt();  // signs and other forms: the general reader
        value = value * 10 + quint64(c - '0');
    }
    return value > 0xFFFFFFFFu ? 0 : quint32(value);
}

// What one reading of the status file keeps from package to package.
struct ReadState
{
    int infoDir = -1;
    QString native;
    // Dates of times already seen (packages installed together share them).
    time_t dateTime = -1;
    QString date;
    // The architecture of the last package (most share a few).
    Piece architectureText;
    QString architecture;
    QByteArray fileName;  // of a file list
};

// "yyyyMMdd" of the modification time (local time) of <package><suffix>
// in the folder of file lists, empty when the file cannot be seen.
QString modificationDate(ReadState *state, const Piece &package, const char *infix, const Piece &architecture)
{
    QByteArray &name = state->fileName;
    name.resize(0);
    name.append(package.data, package.length());
    if (infix) {
        name.append(infix);
        name.append(architecture.data, architecture.length());
    }
    name.append(".list", 5);
    struct stat st;
    if (state->infoDir < 0 || ::fstatat(state->infoDir, name.constData(), &st, 0) != 0)
        return QString();
    if (st.st_mtime != state->dateTime) {
        state->dateTime = st.st_mtime;
        state->date = localDate(st.st_mtime);
    }
    return state->date;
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

bool finish(const Paragraph &fields, ReadState *state, DpkgPackage *package)
{
    if (!fields.status.endsWith(" installed", 10))
        return false;
    // A paragraph without a name is no package.
    package->name = fields.package.text();
    if (package->name.isEmpty())
        return false;
    if (!(fields.architecture == state->architectureText)) {
        state->architectureText = fields.architecture;
        state->architecture = fields.architecture.text();
    }
    package->architecture = state->architecture;
    // A package of another architecture than dpkg's own carries it in its
    // name; one that names no architecture does not.
    const bool foreign = !package->architecture.isEmpty() && package->architecture != QLatin1String("all")
        && !state->native.isEmpty() && package->architecture != state->native;
    if (foreign)
        package->name += QLatin1Char(':') + package->architecture;
    package->version = fields.version.text();
    const char *mail = fields.maintainer.size > 0
        ? static_cast<const char *>(std::memchr(fields.maintainer.data, '<', size_t(fields.maintainer.size)))
        : nullptr;
    Piece maintainer = fields.maintainer;
    if (mail)
        maintainer.size = int(mail - maintainer.data);
    package->maintainer = maintainer.text().trimmed();
    package->installedSizeKiB = unsignedNumber(fields.installedSize);
    if (std::memchr(fields.package.data, '/', size_t(fields.package.size)))
        return true;  // not a name of a file in the folder
    // dpkg names the file list of a package that may be installed for
    // several architectures at once "<package>:<arch>.list", any other
    // "<package>.list": the likely name is looked at first.
    const bool qualified = fields.multiArch.size == 4 && std::memcmp(fields.multiArch.data, "same", 4) == 0;
    for (const char *infix : {qualified ? ":" : nullptr, qualified ? nullptr : ":"}) {
        package->installDate = modificationDate(state, fields.package, infix, fields.architecture);
        if (!package->installDate.isEmpty())
            break;
    }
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
    ReadState state;
    state.infoDir = ::open(QFile::encodeName(infoDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.native = nativeArchitecture();
    Paragraph fields;
    auto flush = [&]() {
        if (fields.isEmpty())
            return;
        DpkgPackage package;
        if (finish(fields, &state, &package))
            packages.append(std::move(package));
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
        Piece *field = is("Package", 7) ? &fields.package
            : is("Status", 6) ? &fields.status
            : is("Architecture", 12) ? &fields.architecture
            : is("Version", 7) ? &fields.version
            : is("Maintainer", 10) ? &fields.maintainer
            : is("Installed-Size", 14) ? &fields.installedSize
            : is("Multi-Arch", 10) ? &fields.multiArch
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
            field->data = from;
            field->size = int(to - from);
        }
    }
    flush();
    if (state.infoDir >= 0)
        ::close(state.infoDir);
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

        // The keys written now, by view.
        std::vector<const RegistryNode *> seeded64;
        std::vector<const RegistryNode *> seeded32;
        seeded64.reserve(size_t(packages.size()));
        QByteArray prefix = RegistryValue::string(UninstallPrefix).data;
        prefix.chop(2);  // its terminator
        for (const DpkgPackage &package : packages) {
            const bool narrow = wow64 && is32BitArchitecture(package.architecture);
            RegistryNode *parent = narrow ? keys32 : keys64;
            RegistryNode *key = parent->childOrAdd(package.name, now);
            (narrow ? seeded32 : seeded64).push_back(key);
            key->values.clear();
            key->values.reserve(6);
            key->values.emplace_back(QStringLiteral("DisplayName"), RegistryValue::string(package.name));
            key->values.emplace_back(QStringLiteral("DisplayVersion"), RegistryValue::string(package.version));
            key->values.emplace_back(QStringLiteral("Publisher"), RegistryValue::string(package.maintainer));
            key->values.emplace_back(QStringLiteral("EstimatedSize"), RegistryValue::dword(package.installedSizeKiB));
            if (!package.installDate.isEmpty())
                key->values.emplace_back(QStringLiteral("InstallDate"), RegistryValue::string(package.installDate));
            key->values.emplace_back(QStringLiteral("UninstallString"), prefixedString(prefix, package.name));
            key->lastWriteMs = now;
        }
        // Keys of packages that an earlier seeding wrote and that are gone.
        auto prune = [&](RegistryNode *parent, std::vector<const RegistryNode *> &keep) {
            std::sort(keep.begin(), keep.end());
            keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
            if (keep.size() == parent->children.size())
                return;  // every key there was written now
            for (auto it = parent->children.begin(); it != parent->children.end();) {
                if (std::binary_search(keep.cbegin(), keep.cend(), it->second.get())) {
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
