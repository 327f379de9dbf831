#pragma once

// Where the system's private media-remote library lives.
extern const char* const kMediaRemoteLibraryPath;

// "pause-media": asks the media-remote service to pause playback. Prints "OK"
// and returns when the service agrees; otherwise writes its line to standard
// error and exits (2 library or function missing, 3 refused).
void runPauseMedia();

// runPauseMedia against the library at libraryPath, which must offer
// "MRMediaRemoteSendCommand" as the media-remote library does.
void runPauseMediaWithLibrary(const char* libraryPath);
