// The few Node.js globals the adapters use, so that their calls into the
// engines can be checked against lib/engines.d.ts without Node.js's own types.
declare const process: { env: Record<string, string | undefined>; platform: string };
interface Timer {
  ref(): Timer;
  unref(): Timer;
}
declare function setTimeout(callback: () => void, ms: number): Timer;
declare function setInterval(callback: () => void, ms: number): Timer;
declare function clearTimeout(timer: Timer | undefined): void;
declare function clearInterval(timer: Timer | undefined): void;
declare function require(name: string): any;
declare const module: { exports: any };
