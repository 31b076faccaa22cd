#pragma once

// The in-memory form of one hive file and its text form.
//
// Text form, UTF-8, one key a section, every key written (empty ones too,
// so their last-write times survive):
//
//   ; comment
//   [SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\curl] 2026-12-13T23:30:00.000Z
//   @=sz:""
//   "DisplayName"=sz:"curl"
//   "EstimatedSize"=dword:512
//   "Big"=qword:4294967296
//   "Path"=expand:"%ProgramFiles%\\curl"
//   "Names"=multi:"a","b"
//   "Blob"=hex:01,ff
//   "Odd"=hex(1):61,00
//
// "[]" is the hive's own root key. "@" is the default (unnamed) value.
// Quoted texts escape \\, \", \n, \r, \t and other control characters as
// \uXXXX. A value whose data does not have the plain form of its type (a
// string without its terminator, a DWORD of three bytes) is written as
// hex(<type in hex>) with its bytes, so every value reads back byte for byte.

#include "registry.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Platform {

struct RegistryNode
{
    QString name;
    qint64 lastWriteMs = 0;  // UTC, milliseconds since the epoch
    std::map<QString, std::unique_ptr<RegistryNode>> children;  // by case-folded name
    std::vector<std::pair<QString, RegistryValue>> values;       // first-write order

    static QString fold(const QString &name) { return name.toCaseFolded(); }
    static bool isAscii(const QString &text);
    // Whether fold(name) is the given text (ASCII, already folded); ASCII
    // names are compared without folding.
    static bool foldsTo(const QString &name, QLatin1String foldedAscii);
    // Values that hold secrets (passwords, tokens, keys): the names that
    // SecretNames::isSecretName finds secret (the rule the logger masks by),
    // and the value "2" of a key "Pylo.Set.Cr" (an enrolment token).
    // In the machine hive they are kept in the private store only.
    static bool isSecret(const QString &keyName, const QString &valueName);

    RegistryNode *child(const QString &name) const;
    RegistryNode *addChild(const QString &name, qint64 nowMs);
    // The subkey of that name, made when missing (*added tells); *foldedName
    // is its case-folded name. Subkeys made in name order cost one
    // comparison.
    RegistryNode *childOrAdd(const QString &name, qint64 nowMs, QString *foldedName = nullptr,
                             bool *added = nullptr);
    // Subkeys change through these (or addChild) only, so that childAt
    // stays right.
    void removeChild(const QString &name);
    std::map<QString, std::unique_ptr<RegistryNode>>::iterator
    removeChild(std::map<QString, std::unique_ptr<RegistryNode>>::iterator it);
    void clearChildren();
    // The subkey at a position in name order, or null past the end; a walk
    // over every position costs one step each.
    const RegistryNode *childAt(size_t index) const;
    int valueIndex(const QString &name) const;
    // The node at a path below this one, or null.
    RegistryNode *find(const QStringList &path) const;
    static QStringList fold(const QStringList &path);

private:
    mutable std::vector<const RegistryNode *> m_order;  // children in name order, built on demand
};

namespace RegistryText {

// What a read of a hive keeps to, so that the memory one hive takes is
// bounded, not only its bytes on disk (a file of one-line keys makes a tree
// of some 25 times its size):
// - a file of at most MaxFileSize bytes;
// - a tree of at most MaxTreeCost bytes by the count of keyCost and
//   valueCost, which is about what the keys and values take in memory, the
//   keys and values of a hive's two files (the machine hive's readable file
//   and its private store) counted together;
// - keys at most MaxKeyDepth levels deep (a deeper key line is an
//   unreadable line).
// A read stops as soon as the count passes the bound, and nothing it holds
// while it reads (a text being unquoted, a value being made) grows past
// what the bound leaves: a read of one hive takes about the file's bytes
// and MaxTreeCost at most, and quickly refuses a hive that would take more. A
// writer checks the text it would store against the same bounds (write()
// counts what reading it back takes) and does not store one that passes
// them.
constexpr qint64 MaxFileSize = 64 * 1024 * 1024;
constexpr qint64 MaxTreeCost = 128 * 1024 * 1024;
constexpr int MaxKeyDepth = 512;

// A key: the node, its entry in its parent's map and order, its name and
// its case-folded name.
constexpr qint64 keyCost(int nameSize) { return 288 + 4 * qint64(nameSize); }
// A value: its entry in its key's list (with room to grow), its name and
// its data.
constexpr qint64 valueCost(int nameSize, int dataSize) { return 128 + 2 * qint64(nameSize) + dataSize; }

// Whole: every key and value. Public: every key, the values that are not
// secret. Private: the keys that hold secret values, with those values only.
enum class Part { Whole, Public, Private };

enum class WriteResult { Written, TooLarge, TooDeep };

// The text of a hive, or of a part of it, into *text; *values is the number
// of values written, *skipped the number left for the other part. *cost
// gets added the count that reading the text back gives (the keys it makes,
// parents of keys with secret values included, and its values). TooLarge:
// the text would pass MaxFileSize; TooDeep: a key lies deeper than
// MaxKeyDepth; *text is then not whole.
WriteResult write(const RegistryNode &root, Part part, QByteArray *text, qint64 *cost = nullptr,
                  int *values = nullptr, int *skipped = nullptr);

enum class ReadResult { Whole, LinesLeftOut, TooLarge };

// The most unreadable lines that a read describes; one line more tells how
// many others there were.
constexpr int MaxDescribedLines = 20;

// Reads a hive file into root (which should be empty). Lines that cannot be
// read are skipped and described in *errors (LinesLeftOut). *cost is what
// the hive's other file took (0 when none) and gets this file's keys and
// values added; past MaxTreeCost the read stops (TooLarge), root then
// holding part of the file.
ReadResult read(const QByteArray &text, RegistryNode *root, QStringList *errors, qint64 *cost);

} // namespace RegistryText

} // namespace Platform
