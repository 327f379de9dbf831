#pragma once
// Which property values and qualifiers are string references. A reference is
// a pointer in one process and meaningless in another, so these travel as
// text and become strings again on the far side. Both the client library (to
// know what a caller's 8 bytes point at) and the server consult this table;
// a subsystem that adds a string-valued selector adds it here.
#include "WireMessage.h"

#include <MacTypes.h>

namespace audiowire {

// The data of this selector is a string reference.
bool selectorValueIsString(UInt32 selector);
// The qualifier of this selector is a string reference (e.g. a UID to translate).
bool selectorQualifierIsString(UInt32 selector);
// The data of this selector is a dictionary reference; it travels as JSON text.
bool selectorValueIsDictionary(UInt32 selector);

// Whether a qualifier or value of this kind is what the selector carries:
// text where a reference is meant, bytes elsewhere, or nothing at all. The
// server refuses the rest before any object sees it: raw bytes handed on
// where a driver expects a reference would be taken for a pointer.
bool qualifierKindFits(UInt32 selector, ValueKind kind);
bool valueKindFits(UInt32 selector, ValueKind kind);

}  // namespace audiowire
