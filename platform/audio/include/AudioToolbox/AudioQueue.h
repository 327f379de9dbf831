#pragma once
// Audio queues of the audio server's client library.
//
// A queue plays (output) or records (input) linear PCM in its own format,
// 16-bit signed integer or 32-bit float, interleaved, 1 to 64 channels, any
// rate above 0 up to 1536000 (fractional rates included), and converts to and from
// the device's format (channel count, sample type, rate with libsoxr).
//
// Callbacks run on the queue's own thread, once per buffer that has been
// played (output) or filled (input), from AudioQueueStart until
// AudioQueueStop returns. If the audio server goes away while a queue runs,
// the queue keeps its pace on the local clock: output buffers are consumed
// (and their audio dropped), input buffers come back filled with silence.
#include <CoreAudio/CoreAudioTypes.h>

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct OpaqueAudioQueue* AudioQueueRef;
typedef UInt32 AudioQueuePropertyID;

typedef struct AudioQueueBuffer {
  const UInt32 mAudioDataBytesCapacity;
  void* const mAudioData;
  UInt32 mAudioDataByteSize;
  void* mUserData;
  const UInt32 mPacketDescriptionCapacity;
  AudioStreamPacketDescription* const mPacketDescriptions;
  UInt32 mPacketDescriptionCount;
} AudioQueueBuffer;
typedef AudioQueueBuffer* AudioQueueBufferRef;

typedef void (*AudioQueueOutputCallback)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);
typedef void (*AudioQueueInputCallback)(void* inUserData, AudioQueueRef inAQ, AudioQueueBufferRef inBuffer,
                                        const AudioTimeStamp* inStartTime, UInt32 inNumberPacketDescriptions,
                                        const AudioStreamPacketDescription* inPacketDescs);

enum : AudioQueuePropertyID {
  kAudioQueueProperty_IsRunning = 'aqrn',
  kAudioQueueProperty_CurrentDevice = 'aqcd',  // a CFStringRef device UID
  kAudioQueueProperty_StreamDescription = 'aqft',
};

enum : OSStatus {
  kAudioQueueErr_InvalidBuffer = -66687,
  kAudioQueueErr_BufferEmpty = -66686,
  kAudioQueueErr_DisposalPending = -66685,
  kAudioQueueErr_InvalidProperty = -66684,
  kAudioQueueErr_InvalidPropertySize = -66683,
  kAudioQueueErr_InvalidParameter = -66682,
  kAudioQueueErr_CannotStart = -66681,
  kAudioQueueErr_InvalidDevice = -66680,
  kAudioQueueErr_BufferInQueue = -66679,
  kAudioQueueErr_InvalidRunState = -66678,
  kAudioQueueErr_InvalidQueueType = -66677,
  kAudioQueueErr_InvalidPropertyValue = -66675,
  kAudioFormatUnsupportedDataFormatError = 'fmt?',
};

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                             UInt32 inFlags, AudioQueueRef* outAQ);
OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* inFormat, AudioQueueInputCallback inCallbackProc,
                            void* inUserData, CFRunLoopRef inCallbackRunLoop, CFStringRef inCallbackRunLoopMode,
                            UInt32 inFlags, AudioQueueRef* outAQ);
// kAudioQueueProperty_CurrentDevice: 0 binds the queue to the device with that
// UID; kAudioQueueErr_InvalidDevice when no device has it or it lacks the
// queue's direction (the queue then keeps the system default device).
OSStatus AudioQueueSetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, const void* inData, UInt32 inDataSize);
// kAudioQueueProperty_IsRunning (UInt32): 1 from AudioQueueStart until the
// queue stops, or until its audio server goes away (the queue then runs on
// its own clock, its audio to nobody).
OSStatus AudioQueueGetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, void* outData, UInt32* ioDataSize);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer);
OSStatus AudioQueueFreeBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer);
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32 inNumPacketDescs,
                                 const AudioStreamPacketDescription* inPacketDescs);
OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp* inStartTime);
// Immediate: stops at once and returns after the last callback. Otherwise
// the output queued so far is played first.
OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate);
OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean inImmediate);
