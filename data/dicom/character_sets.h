#pragma once

#include <QString>

// Text values by their Specific Character Set (0008,0005): the single-byte sets, ISO 2022 with
// code extensions (escape sequences switching G0 and G1), GB18030, GBK and UTF-8. The bytes go
// through glibc's iconv; nothing here holds a table of its own.
namespace data::dicom::characterSets {

// Where the code-extension state falls back to the set of the first term. Every kind resets at
// CR, LF, FF and TAB; MultiValued and PersonName also at the backslash between values; a person
// name also at "^" and "=" between its components and component groups.
enum class TextKind { MultiValued, SingleValued, PersonName };

// True when the bytes are 7-bit and hold no escape: every supported set reads them as ASCII.
bool isPlainAscii(const char* bytes, qsizetype length);

// The bytes decoded by the set named in characterSet (the attribute's whole value, terms
// separated by backslashes, case and spacing as found). An empty set is the default repertoire,
// whose bytes above 0x7F read as Latin-1; an unknown term reads as Latin-1 too and is logged once.
// Bytes a set cannot read become U+FFFD, and so does the ESC of an escape sequence that is cut short
// or unknown: no control character of a broken sequence reaches a text.
QString decode(const char* bytes, qsizetype length, const QString& characterSet, TextKind kind);

} // namespace data::dicom::characterSets
