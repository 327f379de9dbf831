// An AudioWorklet that keeps channel 0 of what its input hears, for a fixed
// number of frames, and hands the samples to the page once. A render quantum
// with no input channels (the track not flowing) is kept as silence, so a
// stall shows as a hole where it happened.
class Recorder extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.samples = new Float32Array(options.processorOptions.frames);
    this.filled = 0;
  }

  process(inputs) {
    if (this.filled >= this.samples.length) return false;
    const channel = inputs[0] && inputs[0][0];
    const n = Math.min(channel ? channel.length : 128, this.samples.length - this.filled);
    if (channel) this.samples.set(channel.subarray(0, n), this.filled);
    this.filled += n;
    if (this.filled < this.samples.length) return true;
    this.port.postMessage({samples: this.samples});
    return false;
  }
}
registerProcessor("recorder", Recorder);
