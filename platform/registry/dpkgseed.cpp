#include "dpkgseed.h"

#include "registry.h"
#include "registrystore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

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

DpkgPackage finish(const QHash<QByteArray, QByteArray> &fields, const QString &infoDir, bool *installed)
{
    DpkgPackage package;
    const QByteArray status = fields.value("Status");
    *installed = status.endsWith(" installed");
    if (!*installed)
        return package;
    const QString name = QString::fromUtf8(fields.value("Package"));
    package.architecture = QString::fromUtf8(fields.value("Architecture"));
    const bool foreign = package.architecture != QLatin1String("all") && !nativeArchitecture().isEmpty()
        && package.architecture != nativeArchitecture();
    package.name = foreign ? name + QLatin1Char(':') + package.architecture : name;
    package.version = QString::fromUtf8(fields.value("Version"));
    QString maintainer = QString::fromUtf8(fields.value("Maintainer"));
    const int mail = maintainer.indexOf(QLatin1Char('<'));
    if (mail >= 0)
        maintainer = maintainer.left(mail);
    package.maintainer = maintainer.trimmed();
    package.installedSizeKiB = fields.value("Installed-Size").trimmed().toUInt();
    QFileInfo list(QDir(infoDir).filePath(name + QStringLiteral(".list")));
    if (!list.exists())
        list = QFileInfo(QDir(infoDir).filePath(name + QLatin1Char(':') + package.architecture + QStringLiteral(".list")));
    if (list.exists())
        package.installDate = list.lastModified().toString(QStringLiteral("yyyyMMdd"));
    return package;
}

} // namespace

QVector<DpkgPackage> readStatus(const QString &statusPath, const QString &infoDir)
{
    QVector<DpkgPackage> packages;
    QFile file(statusPath);
    if (!file.open(QIODevice::ReadOnly))
        return packages;
    QHash<QByteArray, QByteArray> fields;
    QByteArray lastField;
    auto flush = [&]() {
        if (fields.isEmpty())
            return;
        bool installed = false;
        const DpkgPackage package = finish(fields, infoDir, &installed);
        if (installed && !package.name.isEmpty())
            packages << package;
        fields.clear();
        lastField.clear();
    };
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.isEmpty()) {
            flush();
            continue;
        }
        if (line.startsWith(' ') || line.startsWith('\t'))
            continue;  // continuation of a long field (descriptions, conffiles)
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        lastField = line.left(colon);
        fields.insert(lastField, line.mid(colon + 1).trimmed());
    }
    flush();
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
            (narrow ? seeded32 : seeded64).insert(RegistryNode::fold(package.name));
            RegistryNode *key = parent->child(package.name);
            if (!key)
                key = parent->addChild(package.name, now);
            key->values.clear();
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
                const int index = it->second->valueIndex(QStringLiteral("UninstallString"));
                const bool ours = index >= 0
                    && it->second->values[size_t(index)].second.toString().startsWith(UninstallPrefix);
                if (ours && !keep.contains(it->first))
                    it = parent->children.erase(it);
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
