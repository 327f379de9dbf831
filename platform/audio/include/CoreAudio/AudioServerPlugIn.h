#pragma once
// The audio server's plug-in interface: the COM-style driver table that a
// plug-in hands to the server, and the host table that the server hands back.
//
// Layouts, slot order, operation IDs and UUID bytes are the platform's
// documented ones, so a driver written for the platform fills the same table.
//
// Threading contract (as on the platform): the server may call any driver
// operation from any of its threads; DoIOOperation and its Begin/End brackets
// run on the device's real-time IO thread.
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the CFPlugIn type of audio server drivers.
#define kAudioServerPlugInTypeUUID                                                                   \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, \
                                 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the interface that QueryInterface hands out.
#define kAudioServerPlugInDriverInterfaceUUID                                                        \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, \
                                 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

typedef CFTypeRef CFPropertyListRef;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// The driver reference is the address of a pointer to the table.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

typedef UInt32 AudioServerPlugInCustomPropertyDataType;
enum : AudioServerPlugInCustomPropertyDataType {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = 'cfst',
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 'plst',
};

typedef struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  AudioServerPlugInCustomPropertyDataType mPropertyDataType;
  AudioServerPlugInCustomPropertyDataType mQualifierDataType;
} AudioServerPlugInCustomPropertyInfo;

// What the server tells the driver about one IO cycle. The times are in the
// device's sample time (and the host clock): now, the cycle's input and
// output, and the main device's; then the host ticks per frame of the main
// device and of this one.
typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainTime;
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

// Steps of one IO cycle, in the order the server runs them.
enum : UInt32 {
  kAudioServerPlugInIOOperationThread = 'thrd',
  kAudioServerPlugInIOOperationCycle = 'cycl',
  kAudioServerPlugInIOOperationReadInput = 'read',
  kAudioServerPlugInIOOperationConvertInput = 'cinp',
  kAudioServerPlugInIOOperationProcessInput = 'pinp',
  kAudioServerPlugInIOOperationProcessOutput = 'pout',
  kAudioServerPlugInIOOperationMixOutput = 'mixo',
  kAudioServerPlugInIOOperationProcessMix = 'pmix',
  kAudioServerPlugInIOOperationConvertMix = 'cmix',
  kAudioServerPlugInIOOperationWriteMix = 'rite',
};

// Properties the server reserves for plug-ins.
enum : AudioObjectPropertySelector {
  kAudioPlugInPropertyCustomPropertyInfoList = 'cust',
  kAudioDevicePropertyCustomPropertyInfoList = kAudioPlugInPropertyCustomPropertyInfoList,
};

// The server's side: what a driver may ask of its host.
struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // Asks the server to stop IO on the device, call the driver's
  // PerformDeviceConfigurationChange with this action and info, and restart.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

// The driver's table: a reserved pointer, the three IUnknown operations, then
// the 19 driver operations, in this slot order.
struct AudioServerPlugInDriverInterface {
  IUNKNOWN_C_GUTS;

  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);

  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, const void* inData);

  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

#ifdef __cplusplus
}

static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*), "one reserved slot + 22 operations");
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 16 + 4 * sizeof(AudioTimeStamp) + 2 * sizeof(Float64), "layout");
#endif
