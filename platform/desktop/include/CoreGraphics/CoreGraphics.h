#pragma once
#include <CoreGraphics/CGBase.h>
#include <CoreGraphics/CGEvent.h>
