// Stands in for the media-remote library at a path of the test's choosing.
// ANSWER is what a well-formed pause request (command 1, no options) gets;
// anything else is refused, so an "OK" also proves the request's shape.
// Built without SEND_COMMAND, the library lacks the function altogether.
#ifdef SEND_COMMAND
extern "C" __attribute__((visibility("default"))) unsigned char MRMediaRemoteSendCommand(unsigned command,
                                                                                         const void* options) {
  return command == 1 && options == nullptr ? ANSWER : 0;
}
#else
extern "C" __attribute__((visibility("default"))) int MRMediaRemoteGetNowPlayingInfo() { return 0; }
#endif
