#pragma once

// "pause-media": asks the media-remote service to pause playback.
void runPauseMedia();
