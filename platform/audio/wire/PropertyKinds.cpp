/*
 * Sorts property selectors by whether their value or qualifier is a string or dictionary
 * reference, and checks a wire value's kind against that. The two Fits functions build on the
 * selectorIs predicates, so a selector added to a switch changes what is accepted as well.
 * Selectors not listed count as plain data.
 */
#include "PropertyKinds.h"

#include <CoreAudio/AudioHardwareBase.h>

namespace audiowire {

bool selectorValueIsString(UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyConfigurationApplication:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioProcessPropertyBundleID:
    case kAudioTapPropertyUID:
    case kAudioAggregateDevicePropertyMainSubDevice:
    case kAudioAggregateDevicePropertyClockDevice:
      return true;
    default:
      return false;
  }
}

bool selectorQualifierIsString(UInt32 selector) {
  switch (selector) {
    case kAudioHardwarePropertyTranslateUIDToDevice:  // also kAudioPlugInPropertyTranslateUIDToDevice
    case kAudioHardwarePropertyTranslateUIDToTap:
      return true;
    default:
      return false;
  }
}

bool selectorValueIsDictionary(UInt32 selector) {
  return selector == kAudioAggregateDevicePropertyComposition;
}

bool qualifierKindFits(UInt32 selector, ValueKind kind) {
  if (kind == ValueKind::None) return true;
  // Both sides must agree: text for a selector that takes no string fails just as non-text does
  // for one that takes a string.
  return (kind == ValueKind::String) == selectorQualifierIsString(selector);
}

bool valueKindFits(UInt32 selector, ValueKind kind) {
  if (kind == ValueKind::None) return true;
  // A dictionary counts as text here because it crosses the wire as a String value.
  return (kind == ValueKind::String) == (selectorValueIsString(selector) || selectorValueIsDictionary(selector));
}

}  // namespace audiowire
