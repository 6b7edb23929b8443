// The terminal bell: a short 880 Hz tone that fades out. Any failure (no audio in the web view) is silent.
export function beep(): void {
  try {
    const context = new AudioContext();
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.frequency.value = 880;
    gain.gain.setValueAtTime(0.15, context.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, context.currentTime + 0.15);
    oscillator.connect(gain);
    gain.connect(context.destination);
    oscillator.onended = () => {
      void context.close().catch(() => {});
    };
    oscillator.start();
    oscillator.stop(context.currentTime + 0.15);
  } catch {
    // no audio
  }
}
