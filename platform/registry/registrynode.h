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

#include <functional>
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
// of tens of times its size):
// - a file of at most MaxFileSize bytes;
// - a tree of at most MaxTreeCost bytes by the count of keyCost and
//   valueCost, which is what the keys and values take in memory (below),
//   the keys and values of a hive's two files (the machine hive's readable
//   file and its private store) counted together;
// - keys at most MaxKeyDepth levels deep (a deeper key line is an
//   unreadable line).
// A read stops as soon as the count passes the bound, and nothing it holds
// while it reads (a name or data being decoded, a name being folded) grows
// past what the bound leaves: a name or data is decoded only up to what the
// count leaves for it, and counted before it is folded or added. A read of
// one hive takes about the file's bytes and MaxTreeCost at most, and
// quickly refuses a hive that would take more. A writer checks the text it
// would store against the same bounds (write() counts what reading it back
// takes, with the same keyCost and valueCost) and does not store one that
// passes them; the two counts are one, so a write never stores what a read
// refuses.
constexpr qint64 MaxFileSize = 64 * 1024 * 1024;
constexpr qint64 MaxTreeCost = 128 * 1024 * 1024;
constexpr int MaxKeyDepth = 512;

// The count is what the tree's blocks take on the heap: a block asked for
// n bytes takes n and a word of its own, rounded up to 16 bytes, at least
// 32 (glibc's malloc on a 64-bit machine).
constexpr qint64 heapBlock(qint64 bytes)
{
    return bytes + 8 + 15 < 32 ? 32 : (bytes + 8 + 15) & ~qint64(15);
}
// A text of n UTF-16 units (a QString): its header and n + 1 units in one
// block, none when it is empty. What a read makes is of just that size (a
// text decoded in a buffer that grew is squeezed to it).
constexpr qint64 textCost(qint64 units)
{
    return units == 0 ? 0 : heapBlock(qint64(sizeof(QArrayData)) + 2 * (units + 1));
}
// Bytes (a QByteArray: a value's data) alike: its header and n + 1 bytes.
constexpr qint64 bytesCost(qint64 size)
{
    return size == 0 ? 0 : heapBlock(qint64(sizeof(QArrayData)) + size + 1);
}
// A key: its node, and what the blocks of its own lists (of values, and of
// subkeys in name order) take over their entries; its entry in its
// parent's map (a tree node: colour and three links, and the entry) and in
// the parent's list in name order; its name and its case-folded name (of
// the same length: a unit folds to one).
constexpr qint64 keyCost(int nameSize)
{
    return heapBlock(qint64(sizeof(RegistryNode))) + 2 * 24
        + heapBlock(qint64(4 * sizeof(void *) + sizeof(std::pair<const QString, std::unique_ptr<RegistryNode>>)))
        + qint64(sizeof(void *)) + 2 * textCost(nameSize);
}
// A value: its entry in its key's list, twice (the list grows by
// doubling), its name and its data.
constexpr qint64 valueCost(int nameSize, int dataSize)
{
    return 2 * qint64(sizeof(std::pair<QString, RegistryValue>)) + textCost(nameSize) + bytesCost(dataSize);
}

// Whole: every key and value. Public: every key, the values that are not
// secret. Private: the keys that hold secret values, with those values only.
enum class Part { Whole, Public, Private };

enum class WriteResult { Written, TooLarge, TooDeep };

// The text of a hive, or of a part of it, into *text; *values is the number
// of values written, *skipped the number left for the other part. *cost
// gets added the count that reading the text back gives (the keys it makes,
// parents of keys with secret values included, and its values). TooLarge:
// the text would pass MaxFileSize (it is given up as it passes it, so it
// never takes much more); TooDeep: a key lies deeper than MaxKeyDepth;
// *text is then not whole.
WriteResult write(const RegistryNode &root, Part part, QByteArray *text, qint64 *cost = nullptr,
                  int *values = nullptr, int *skipped = nullptr);

enum class ReadResult { Whole, LinesLeftOut, TooLarge };

// The most unreadable lines that a read describes; one line more tells how
// many others there were.
constexpr int MaxDescribedLines = 20;

// Memory counted in a read's *cost that is not the read's own (the trees of
// other hives that the caller holds) and that the caller can give back:
// called when the count would pass MaxTreeCost, it frees some of it and
// returns the count freed, 0 when there is none left.
using GiveBack = std::function<qint64()>;

// Reads a hive file into root (which should be empty). Lines that cannot be
// read are skipped and described in *errors (LinesLeftOut). *cost is what
// else is counted with this file (the hive's other file, the trees the
// caller holds; 0 when nothing) and gets this file's keys and values added;
// where it would pass MaxTreeCost, giveBack is asked for room first, and
// past it the read stops (TooLarge), root then holding part of the file.
ReadResult read(const QByteArray &text, RegistryNode *root, QStringList *errors, qint64 *cost,
                const GiveBack &giveBack = GiveBack());

} // namespace RegistryText

} // namespace Platform
