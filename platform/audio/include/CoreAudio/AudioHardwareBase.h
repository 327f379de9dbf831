/*
 * Gives the server, its clients and its plug-ins one set of numbers for naming an object, a
 * property of it and the outcome of a call. A caller fills an AudioObjectPropertyAddress with a
 * selector, scope and element, sends it with an AudioObjectID, and gets an OSStatus back. Class
 * IDs, transport types and terminal types are values that come back as property data. Nothing here
 * holds state or runs code. The numbers are the contract between separately built programs, so
 * changing one breaks the peers that were built with the old value.
 */
#pragma once
// Audio objects, property addresses, selectors, class IDs and status codes
// shared by the audio server, its clients and its plug-ins. Values are the
// platform's documented four-character codes.
#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

// These are all plain UInt32, so the compiler does not notice a selector passed where a scope or
// an object ID belongs. Device and stream IDs are object IDs too and go straight into the
// AudioObject calls.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;

// Three UInt32 fields make 12 bytes without padding. Brace initialisers depend on this order, for
// example { kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
// kAudioObjectPropertyElementMain }; reordering the fields would still compile but send a scope as
// a selector.
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Status codes
enum : OSStatus {
  // Zero is the success value. The error codes are positive numbers, since their ASCII characters
  // leave the sign bit clear: 'stop' is 0x73746F70, or 1937010544. Test a status with != 0,
  // because a test for < 0 would miss these errors.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = 'stop',
  kAudioHardwareUnspecifiedError = 'what',
  kAudioHardwareUnknownPropertyError = 'who?',
  kAudioHardwareBadPropertySizeError = '!siz',
  kAudioHardwareIllegalOperationError = 'nope',
  kAudioHardwareBadObjectError = '!obj',
  kAudioHardwareBadDeviceError = '!dev',
  kAudioHardwareBadStreamError = '!str',
  kAudioHardwareUnsupportedOperationError = 'unop',
  kAudioHardwareNotReadyError = 'nrdy',
  kAudioDeviceUnsupportedFormatError = '!dat',
  kAudioDevicePermissionsError = '!hog',
};

// Well-known objects, scopes and elements
enum : AudioObjectID {
  kAudioObjectUnknown = 0,
  // Both IDs are 1, so the number alone does not tell the system object from a plug-in object;
  // that depends on whether a client or a driver is being addressed.
  kAudioObjectSystemObject = 1,
  kAudioObjectPlugInObject = 1,
};

enum : AudioObjectPropertyScope {
  // The first character lands in the highest byte with the common compilers: 'glob' becomes
  // 0x676C6F62. Both sides must pack the characters the same way for addresses to match.
  kAudioObjectPropertyScopeGlobal = 'glob',
  kAudioObjectPropertyScopeInput = 'inpt',
  kAudioObjectPropertyScopeOutput = 'outp',
  kAudioObjectPropertyScopePlayThrough = 'ptru',
  kAudioObjectPropertyScopeWildcard = '****',
  // The device-prefixed names are aliases with equal values, so a switch that lists both spellings
  // of one scope does not compile.
  kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput,
  kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput,
};

enum : AudioObjectPropertyElement {
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
  // Unlike the scope and selector wildcards, which are '****', this one has all bits set. Element
  // 0 is the main element and not a wildcard.
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
};

enum : AudioObjectPropertySelector {
  kAudioObjectPropertySelectorWildcard = '****',
};

// Classes
enum : AudioClassID {
  kAudioObjectClassID = 'aobj',
  kAudioPlugInClassID = 'aplg',
  kAudioTransportManagerClassID = 'trpm',
  kAudioDeviceClassID = 'adev',
  // Comparing a class with kAudioDeviceClassID alone passes over an object that reports this
  // class, so code that looks for devices of both kinds has to test for both.
  kAudioAggregateDeviceClassID = 'aagg',
  kAudioSubTapClassID = 'stap',
  kAudioTapClassID = 'tcls',
  kAudioProcessClassID = 'clnt',
  kAudioStreamClassID = 'astr',
  kAudioControlClassID = 'actl',
  kAudioLevelControlClassID = 'levl',
  kAudioVolumeControlClassID = 'vlme',
  kAudioBooleanControlClassID = 'togl',
  kAudioMuteControlClassID = 'mute',
  kAudioSystemObjectClassID = 'asys',
};

// Properties of every object
enum : AudioObjectPropertySelector {
  kAudioObjectPropertyBaseClass = 'bcls',
  kAudioObjectPropertyClass = 'clas',
  kAudioObjectPropertyOwner = 'stdv',
  kAudioObjectPropertyName = 'lnam',
  kAudioObjectPropertyModelName = 'lmod',
  kAudioObjectPropertyManufacturer = 'lmak',
  kAudioObjectPropertyElementName = 'lchn',
  kAudioObjectPropertyOwnedObjects = 'ownd',
  kAudioObjectPropertyControlList = 'ctrl',
  kAudioObjectPropertyIdentify = 'iden',
  // The trailing space belongs to the code, here and in others such as 'dIn ' and 'uid '. Dropping
  // it leaves three characters and a different number.
  kAudioObjectPropertySerialNumber = 's#n ',
  kAudioObjectPropertyFirmwareVersion = 'fwvn',
};

// Properties of the system object
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyDevices = 'dev#',
  kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
  kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
  kAudioHardwarePropertyDefaultSystemOutputDevice = 'sOut',
  // The translate selectors take their input through the qualifier arguments, here a CFStringRef
  // with the UID, and return an object ID as the data.
  kAudioHardwarePropertyTranslateUIDToDevice = 'uidd',
  kAudioHardwarePropertyPlugInList = 'plg#',
  kAudioHardwarePropertyProcessObjectList = 'prs#',
  kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
  kAudioHardwarePropertyTapList = 'tps#',
  kAudioHardwarePropertyTranslateUIDToTap = 'uidt',
  kAudioHardwarePropertyServiceRestarted = 'srst',
};

// Properties of plug-ins
enum : AudioObjectPropertySelector {
  kAudioPlugInPropertyBundleID = 'piid',
  // This and the UID translation below share their codes with the system object's properties
  // ('dev#' and 'uidd'), so a selector has a meaning only together with the object it is sent to.
  kAudioPlugInPropertyDeviceList = 'dev#',
  kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
  kAudioPlugInPropertyBoxList = 'box#',
  kAudioPlugInPropertyClockDeviceList = 'clk#',
  kAudioPlugInPropertyResourceBundle = 'rsrc',
};

// Properties of devices
enum : AudioObjectPropertySelector {
  kAudioDevicePropertyConfigurationApplication = 'capp',
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyModelUID = 'muid',
  kAudioDevicePropertyTransportType = 'tran',
  kAudioDevicePropertyRelatedDevices = 'akin',
  kAudioDevicePropertyClockDomain = 'clkd',
  kAudioDevicePropertyDeviceIsAlive = 'livn',
  // Covers IO started by the asking process, whereas the next property also counts IO started by
  // other processes.
  kAudioDevicePropertyDeviceIsRunning = 'goin',
  kAudioDevicePropertyDeviceIsRunningSomewhere = 'gone',
  kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
  kAudioDevicePropertyLatency = 'ltnc',
  kAudioDevicePropertyStreams = 'stm#',
  kAudioDevicePropertySafetyOffset = 'saft',
  kAudioDevicePropertyNominalSampleRate = 'nsrt',
  kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
  kAudioDevicePropertyIcon = 'icon',
  kAudioDevicePropertyIsHidden = 'hidn',
  kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
  kAudioDevicePropertyPreferredChannelLayout = 'srnd',
  kAudioDevicePropertyStreamConfiguration = 'slay',
  kAudioDevicePropertyStreamFormat = 'sfmt',
  kAudioDevicePropertyBufferFrameSize = 'fsiz',
  // The number of frames between the successive zero time stamps that a driver reports through
  // GetZeroTimeStamp.
  kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
  kAudioDevicePropertyActualSampleRate = 'asrt',
};

// Properties of aggregate devices
enum : AudioObjectPropertySelector {
  kAudioAggregateDevicePropertyFullSubDeviceList = 'grup',
  kAudioAggregateDevicePropertyActiveSubDeviceList = 'agrp',
  kAudioAggregateDevicePropertyComposition = 'acom',
  kAudioAggregateDevicePropertyMainSubDevice = 'amst',
  kAudioAggregateDevicePropertyClockDevice = 'apcd',
  // Belongs to one aggregate device, while the similar 'tps#' asks the system object for its taps.
  kAudioAggregateDevicePropertyTapList = 'tap#',
  kAudioAggregateDevicePropertySubTapList = 'atap',
};

// Properties of process objects and taps
enum : AudioObjectPropertySelector {
  kAudioProcessPropertyPID = 'ppid',
  kAudioProcessPropertyBundleID = 'pbid',
  kAudioProcessPropertyIsRunningOutput = 'piro',
  kAudioTapPropertyUID = 'tuid',
  kAudioTapPropertyDescription = 'tdsc',
  kAudioTapPropertyFormat = 'tfmt',
};

// Properties of streams
enum : AudioObjectPropertySelector {
  kAudioStreamPropertyIsActive = 'sact',
  kAudioStreamPropertyDirection = 'sdir',
  kAudioStreamPropertyTerminalType = 'term',
  kAudioStreamPropertyStartingChannel = 'schn',
  // Same code as kAudioDevicePropertyLatency, just as 'sfmt' below equals
  // kAudioDevicePropertyStreamFormat. A switch shared by devices and streams can't list both
  // names, so branch on the object first.
  kAudioStreamPropertyLatency = 'ltnc',
  kAudioStreamPropertyVirtualFormat = 'sfmt',
  kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
  kAudioStreamPropertyPhysicalFormat = 'pft ',
  kAudioStreamPropertyAvailablePhysicalFormats = 'pfta',
};

enum : UInt32 {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = 'line',
  kAudioStreamTerminalTypeMicrophone = 'micr',
  kAudioStreamTerminalTypeSpeaker = 'spkr',
  kAudioStreamTerminalTypeHeadphones = 'hdph',
};

enum : UInt32 {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = 'bltn',
  // Equal to kAudioAggregateDevicePropertyFullSubDeviceList, but there is no clash: this is
  // property data, that is a selector.
  kAudioDeviceTransportTypeAggregate = 'grup',
  kAudioDeviceTransportTypeVirtual = 'virt',
  kAudioDeviceTransportTypeUSB = 'usb ',
  kAudioDeviceTransportTypeBluetooth = 'blue',
  kAudioDeviceTransportTypeHDMI = 'hdmi',
};

// Properties of controls
enum : AudioObjectPropertySelector {
  kAudioControlPropertyScope = 'cscp',
  kAudioControlPropertyElement = 'celm',
  kAudioLevelControlPropertyScalarValue = 'lcsv',
  kAudioLevelControlPropertyDecibelValue = 'lcdv',
  kAudioLevelControlPropertyDecibelRange = 'lcdr',
  // The convert selectors use the data buffer in both directions: the caller stores the Float32 to
  // convert there before the get call, and the result overwrites it.
  kAudioLevelControlPropertyConvertScalarToDecibels = 'lcsd',
  kAudioLevelControlPropertyConvertDecibelsToScalar = 'lcds',
  kAudioBooleanControlPropertyValue = 'bcvl',
};

#ifdef __cplusplus
}
#endif
