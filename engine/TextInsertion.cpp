#include "TextInsertion.h"
#include "NotAvailable.h"

void runTypeText(const std::string&) { commandNotAvailable("type-text"); }
