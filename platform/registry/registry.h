#pragma once

// The registry of this machine, kept in human-readable text files.
//
// Hives and where they live (the root is AGENT_REGISTRY_ROOT when set, else
// the folder "registry" beside the running program):
//   HKEY_LOCAL_MACHINE   <root>/HKLM.reg
//   HKEY_USERS\<name>    <root>/HKU/<name>.reg, one file per account
//   HKEY_CURRENT_USER    HKEY_USERS\<account the calling thread acts as>
//                        (its file-system user, so an impersonating thread
//                        sees the impersonated user's hive)
//   HKEY_CLASSES_ROOT    HKEY_LOCAL_MACHINE\SOFTWARE\Classes
//
// Key and value names compare without regard to case and keep the case they
// were created with. Subkeys enumerate in name order, values in the order
// they were first written. Every key carries its last-write time (UTC).
//
// 32-bit and 64-bit views: the agent's modules behave as 32-bit programs on
// a 64-bit system (see Registry::bitness()). Opening a key under
// HKEY_LOCAL_MACHINE\SOFTWARE without KeyWow64_64Key, or with
// KeyWow64_32Key, is redirected to HKEY_LOCAL_MACHINE\SOFTWARE\Wow6432Node;
// a path that names Wow6432Node itself opens as it stands. On a 32-bit
// system there is one view.
//
// Each change is written to the hive file at once, atomically (a new file
// renamed over the old one, under a lock file), so a crash mid-write leaves
// the previous file whole and other processes see either state. A hive file
// changed by another process is read again on the next access (inside a
// RegistryReadBatch: on the batch's first access).
//
// A user's hive is trusted as far as the folder that makes its name,
// <root>/HKU, is: a folder (not a link to one) of root's, or of this
// process's own account where the process is not root, that no one else
// may write. Else every hive in it gives RegAccessDenied, with a line in
// the log. In a folder that passes, a hive is opened relative to the folder
// checked, never through a symbolic link: a symbolic link, anything but a
// regular file, or a file of another account than the hive's user, root or
// this process gives RegAccessDenied, with a line that says which. A hive
// with a second name (a backup made with hard links) is used; a write
// replaces the hive's name with a new file and leaves the other name as it
// was.
//
// A hive is read within bounds that keep the memory it takes bounded (see
// RegistryText in registrynode.h): a file of at most 64 MiB, keys and
// values that take at most 128 MiB by the registry's count of them (what
// they take in memory), keys at most 512 levels deep. A hive file past them
// reads as empty, or without the deeper keys, with a line in the log, and
// is not written (RegBadDatabase); a write that would store a file past
// them fails with RegWriteFault and a line, the file left as it was. A key
// deeper than 512 levels is not created (RegInvalidParameter). The hives
// that a process holds at once take at most those 128 MiB together: where
// a read or a write of one would pass them, the hives least recently used
// are let go, and read again from their files at their next use. What a
// hive let go held (or a refused read or write took) is given back to the
// system at once, whichever thread read it.
//
// Secret values (passwords, tokens, API keys: RegistryNode::isSecret) of
// HKEY_LOCAL_MACHINE are not in HKLM.reg, which every account may read, but
// in <root>/private/HKLM.reg, which only the account that writes the
// machine hive (root) may read. Other accounts see the machine hive without
// them: their keys enumerate the other values, and asking for a secret
// value gives RegAccessDenied. Secret values enumerate after the others of
// their key. Secret values found in HKLM.reg (an older file, or written by
// hand) are moved to the private store when its owner next reads or writes
// the hive, with a line in the log; such a value replaces a stored one of
// the same name. A move that fails is tried again once either file has
// changed.
//
// Errors are the Windows error numbers that callers compare against.

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <functional>

namespace Platform {

enum RegistryHive { HiveClassesRoot = 0, HiveCurrentUser = 1, HiveLocalMachine = 2, HiveUsers = 3 };

enum RegistryType : quint32 {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
    RegQword = 11
};

enum RegistryError : long {
    RegSuccess = 0,
    RegFileNotFound = 2,
    RegAccessDenied = 5,
    RegInvalidHandle = 6,
    RegInvalidParameter = 87,
    RegNoMoreItems = 259,
    RegBadDatabase = 1009,   // a hive file that cannot be read whole
    RegKeyDeleted = 1018,
    RegWriteFault = 29
};

// Access mask bits (REGSAM) that choose the view; the rest of a mask is
// accepted and not checked.
constexpr quint32 KeyRead = 0x20019;
constexpr quint32 KeyWrite = 0x20006;
constexpr quint32 KeyAllAccess = 0xF003F;
constexpr quint32 KeyWow64_64Key = 0x0100;
constexpr quint32 KeyWow64_32Key = 0x0200;

// One value: its type and its data bytes as the registry stores them
// (strings as UTF-16LE with their terminating NUL).
struct RegistryValue
{
    quint32 type = RegNone;
    QByteArray data;

    static RegistryValue string(const QString &text);        // REG_SZ
    static RegistryValue expandString(const QString &text);  // REG_EXPAND_SZ
    static RegistryValue multiString(const QStringList &texts);
    static RegistryValue dword(quint32 number);
    static RegistryValue qword(quint64 number);
    static RegistryValue binary(const QByteArray &bytes);
    static RegistryValue raw(quint32 type, const QByteArray &bytes);

    // The data as UTF-16 text, every character kept (terminators included);
    // an odd last byte is dropped.
    QString utf16() const;
    // Strings without their terminators (text up to the first NUL), numbers
    // in decimal, multi-strings joined by "\n"; other types: empty.
    QString toString() const;
    QStringList toStringList() const;  // REG_MULTI_SZ
    quint64 toNumber(bool *ok = nullptr) const;  // REG_DWORD / REG_QWORD

    bool operator==(const RegistryValue &other) const { return type == other.type && data == other.data; }
    bool operator!=(const RegistryValue &other) const { return !(*this == other); }
};

// An open key. A default-constructed key is invalid. Keys are values: cheap
// to copy, nothing to close; a key deleted after it was opened reports
// RegKeyDeleted.
class RegistryKey
{
public:
    RegistryKey() = default;

    // Opens an existing key; path "" opens the hive's root.
    static RegistryKey open(RegistryHive hive, const QString &path, quint32 access = KeyRead,
                            long *error = nullptr);
    // Opens a key, creating it and its missing parents. *created tells
    // whether the key was new.
    static RegistryKey create(RegistryHive hive, const QString &path, quint32 access = KeyAllAccess,
                              long *error = nullptr, bool *created = nullptr);
    // Subkeys of an open key (the view of the parent is kept).
    RegistryKey openSubKey(const QString &path, long *error = nullptr) const;
    RegistryKey createSubKey(const QString &path, long *error = nullptr) const;

    bool isValid() const { return m_valid; }
    RegistryHive hive() const { return m_hive; }
    quint32 access() const { return m_access; }
    // The key's path inside its hive as stored (after redirection), and the
    // hive file it lives in.
    QString storedPath() const;
    QString hiveFilePath() const;

    // Values.
    long queryValue(const QString &name, RegistryValue *value) const;
    // Several values in one look at the key (a long series of reads, such
    // as an inventory scan): results[i] and values[i] as
    // queryValue(names[i], &values[i]) gives them. Returns RegSuccess when
    // the key could be looked at, else its error (which every result holds).
    long queryValues(const QString *names, int count, RegistryValue *values, long *results) const;
    bool hasValue(const QString &name) const;
    // The value as text (RegistryValue::toString), or defaultText when absent.
    QString stringValue(const QString &name, const QString &defaultText = QString()) const;
    long setValue(const QString &name, const RegistryValue &value);
    long deleteValue(const QString &name);
    QStringList valueNames(long *error = nullptr) const;
    long enumValue(int index, QString *name, RegistryValue *value) const;

    // Subkeys.
    QStringList subKeyNames(long *error = nullptr) const;
    long enumKey(int index, QString *name, QDateTime *lastWrite) const;
    // Deletes an empty subkey (a key with subkeys: RegAccessDenied).
    long deleteSubKey(const QString &name);
    // Deletes a subkey with everything under it.
    long deleteTree(const QString &name);

    QDateTime lastWriteTime(long *error = nullptr) const;

private:
    friend class RegistryStore;
    bool m_valid = false;
    RegistryHive m_hive = HiveLocalMachine;
    quint32 m_access = 0;
    void setPath(const QStringList &path);
    // The same for a key below parent: the folded names they share are kept.
    void setPathBelow(const QStringList &path, const RegistryKey &parent);

    QString m_file;        // hive file id: "HKLM" or "HKU/<name>", empty for the HKU root
    QStringList m_path;    // components inside the hive file, as stored
    QStringList m_folded;  // the same, case-folded (for look-ups)
};

// While an object of this class lives, the reads of the calling thread
// look at each hive file once (at their first access) and then keep to
// what they found, changes made through this process included: a
// consistent view for a long series of reads (an inventory scan) without a
// file-system look-up per value. Batches nest. A hive let go to keep the
// hives held within their bound (see above) is read again from its file as
// it is then.
class RegistryReadBatch
{
public:
    RegistryReadBatch();
    ~RegistryReadBatch();
    RegistryReadBatch(const RegistryReadBatch &) = delete;
    RegistryReadBatch &operator=(const RegistryReadBatch &) = delete;
};

namespace Registry {

// The folder of the hive files.
QString rootPath();

// What the 32/64-bit probe reports for this machine: 0 unknown (no probe),
// 1 a 32-bit system, 2 a 64-bit system on which the agent's modules run as
// 32-bit programs. The file "bitness" in the root, holding "32", "64" or
// "unknown", overrides what the machine says (x86_64, aarch64 and the other
// 64-bit machines count as 64-bit).
int bitness();

// The account the calling thread acts as: the hive of HKEY_CURRENT_USER.
QString currentUserHiveName();

// Forgets the hives read so far (tests that switch AGENT_REGISTRY_ROOT).
void reset();

// Where the registry's log lines go (secret values moved out of HKLM.reg,
// a private store made owner-only, a dead writer's file removed, a hive
// file that cannot be read whole). The registry is one library per process
// and each module keeps its own log file, so a module that uses the
// registry adds a sink that writes into its own logger while it is loaded
// (registrylog.h does that for a module). Each line goes to every sink
// added and not removed; while there is none, to qWarning (standard error).
// level is numbered as the logger's levels (3: warning). A sink is called
// with a lock held and must not use the registry.
using LogSink = std::function<void(int level, const QString &line)>;
// Returns the id that removes the sink.
int addLogSink(LogSink sink);
void removeLogSink(int id);

} // namespace Registry

} // namespace Platform

Q_DECLARE_METATYPE(Platform::RegistryValue)
