#pragma once
#include <AppKit/NSPasteboard.h>
