// A swipe up: the pointer travelled at least 10 pixels upwards, more up than sideways.
export const SWIPE_DISTANCE = 10;

export function isSwipeUp(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  const dy = from.y - to.y;
  return dy >= SWIPE_DISTANCE && dy > Math.abs(to.x - from.x);
}
