#pragma once

#include <string>

// Where the system's private media-remote library lives.
extern const char* const kMediaRemoteLibraryPath;

// Where this system's own media-remote library lives when the platform has
// none at kMediaRemoteLibraryPath: a path fixed at build time, relative to the
// directory of the running engine, so that a build tree and an installation
// both find theirs. Empty when the build has no such library.
std::string ownMediaRemoteLibraryPath();

// "pause-media": asks the media-remote service to pause playback. Prints "OK"
// and returns when the service agrees; otherwise writes its line to standard
// error and exits (2 library or function missing, 3 refused).
void runPauseMedia();

// runPauseMedia against the library at libraryPath, which must offer
// "MRMediaRemoteSendCommand" as the media-remote library does. A library that
// also offers "OrvaneMediaRemoteServiceAvailable" is asked first; when it
// answers false (its service cannot be reached) the library counts as
// unavailable.
void runPauseMediaWithLibrary(const char* libraryPath);
