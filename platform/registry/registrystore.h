#pragma once

// The hive files of the registry root: reading them when they changed,
// writing them atomically under a lock file. Internal to the registry
// layer; RegistryKey is the interface.
//
// The machine hive is kept in two files: <root>/HKLM.reg, readable by every
// account, with every key and every value that is not secret
// (RegistryNode::isSecret), and <root>/private/HKLM.reg (folder 0700, file
// 0600, both the writer's) with the secret values. A process that may read
// the private store sees the two as one hive; any other sees the hive
// without its secret values. A private store whose folder or file is not
// owner-only, or belongs to another account than root or the process, is
// not read.

#include "registrynode.h"

#include <map>
#include <QMutex>

#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace Platform {

// A callable handed down for the length of one call, neither copied nor
// allocated (a capturing lambda in a std::function costs an allocation,
// and the store is called once per value of a long scan).
template <typename Signature>
class CallbackRef;

template <typename R, typename... Args>
class CallbackRef<R(Args...)>
{
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CallbackRef>
                                                      && std::is_invocable_r_v<R, F &, Args...>>>
    CallbackRef(F &&f)  // implicit: made from a lambda at each call
        : m_object(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
          m_call([](void *object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F> *>(object))(std::forward<Args>(args)...);
          })
    {
    }

    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void *m_object;
    R (*m_call)(void *, Args...);
};

class RegistryStore
{
public:
    static RegistryStore &instance();

    // The hive file of a file id ("HKLM", "HKU/<name>") under the root.
    static QString filePath(const QString &root, const QString &fileId);
    // The private store of the machine hive under the root.
    static QString privateFolder(const QString &root);
    // True when a name can be the file of a user hive.
    static bool validUserHiveName(const QString &name);

    // Runs f on the hive's current content; a hive without a file is empty.
    // secretsHidden tells that the hive has secret values that this process
    // may not read.
    long read(const QString &fileId, CallbackRef<long(const RegistryNode &)> f);
    long read(const QString &fileId, CallbackRef<long(const RegistryNode &, bool secretsHidden)> f);
    // Runs f on the key at a case-folded path of the hive (null when there
    // is none); the last key found is remembered until the hive changes.
    long readKey(const QString &fileId, const QStringList &foldedPath,
                 CallbackRef<long(const RegistryNode *, bool secretsHidden)> f);
    // Runs f on the hive under its lock and writes the hive when f returns
    // RegSuccess and set *changed.
    long write(const QString &fileId, CallbackRef<long(RegistryNode &, bool *changed)> f);

    void reset();

    // Called after each new file has been written and before it replaces
    // the old one: the private store's, then the hive file's (tests stop
    // the process there).
    static void setBeforeCommitHook(void (*hook)());

    // Read batches of the calling thread (see RegistryReadBatch).
    static void beginBatch();
    static void endBatch();

    // What a look at a file (lstat, stat, fstat) shows of it.
    struct FileStamp
    {
        bool exists = false;
        qint64 mtimeNs = -1;
        qint64 size = -1;
        quint64 device = 0;
        quint64 inode = 0;
        uid_t owner = uid_t(-1);
        quint32 mode = 0;

        static FileStamp of(const struct stat &st);

        // The same file in the same state (its content).
        bool sameFile(const FileStamp &other) const
        {
            return exists == other.exists && mtimeNs == other.mtimeNs && size == other.size
                && device == other.device && inode == other.inode;
        }
        bool operator==(const FileStamp &other) const
        {
            return sameFile(other) && owner == other.owner && mode == other.mode;
        }
    };

private:
    struct Hive
    {
        std::unique_ptr<RegistryNode> root;
        bool loaded = false;
        bool broken = false;          // a file holds lines that could not be read
        bool secretsHidden = false;   // a private store that this process may not read
        bool privateClosed = false;   // the same, known before the file is opened (its
                                      // folder, its status): what the next look compares
        bool publicSecrets = false;   // secret values found in the readable file
        bool moveTried = false;       // moving them to the private store failed with the
        FileStamp moveStamp;          // files in this state: not tried again until they change
        FileStamp movePrivateStamp;
        bool refused = false;         // a user hive refused (its folder not one to trust, or
        int refusal = 0;              // its name not a file of its user's): this kind of
        FileStamp refusedStamp;       // refusal of what stood there in this state is told once
        FileStamp stamp;              // the hive file as read
        FileStamp privateStamp;       // its private store as read
        quint64 batch = 0;            // the read batch that last checked the files
        quint64 generation = 0;       // changes whenever the tree may have changed
        qint64 cost = 0;              // what the tree takes, by the count of a read
        quint64 used = 0;             // when the hive was last read or written (m_uses)
    };

    // The last key that readKey looked for, and its parent (null when the
    // walk did not reach it): the next key of an enumeration is one step
    // from there.
    struct LastKey
    {
        const Hive *hive = nullptr;
        quint64 generation = 0;
        QStringList foldedPath;
        const RegistryNode *node = nullptr;
        const RegistryNode *parent = nullptr;
        // The key among the parent's children (their end when it is not
        // there); valid with parent.
        std::map<QString, std::unique_ptr<RegistryNode>>::const_iterator position;
    };

    const RegistryNode *findKey(const Hive &hive, const QStringList &foldedPath);

    // userFolder: the folder of the user hives, opened and checked (by a
    // writer, which holds its lock there); -1: opened and checked here.
    Hive &refresh(const QString &fileId, const QString &path, long *error, bool forWrite, int userFolder = -1);
    // Refuses a hive (told once while what was refused stays the same):
    // RegAccessDenied, and no tree.
    Hive &refuse(Hive &hive, int kind, const FileStamp &seen, const QString &path, long *error);
    // The tree goes (and what points into it is stale); read again next.
    // What it held is given back to the system at once.
    void dropTree(Hive &hive);
    // The trees held at once count at most RegistryText::MaxTreeCost
    // together, as one hive's tree does, so that the memory the store
    // holds is bounded however many hives it is asked for (each user's
    // hive, as its user logs on, for as long as the process runs). Where a
    // read or a write of one hive would pass that, the trees of the others
    // go, the least recently used first, and are read again (from their
    // files as they are then) at their next use, inside a read batch too.
    // heldCost: what the trees held take. dropLeastUsed: drops the least
    // recently used tree other than keep's and returns its count (0: there
    // is none).
    qint64 heldCost() const;
    qint64 dropLeastUsed(const Hive &keep);
    long readHive(const QString &fileId, CallbackRef<long(Hive &)> f);
    long writeLocked(const QString &fileId, const QString &path,
                     CallbackRef<long(RegistryNode &, bool *changed)> f);
    QString hivePath(const QString &fileId);

    QMutex m_mutex;
    std::map<QString, Hive> m_hives;  // by file path
    QString m_root;                   // the root the paths below were made for
    quint64 m_rootBatch = 0;          // the read batch that last looked the root up
    quint64 m_generations = 0;
    quint64 m_uses = 0;
    LastKey m_lastKey;
    std::map<QString, QString> m_paths;  // hive file paths by file id
};

} // namespace Platform
