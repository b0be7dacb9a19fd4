import { useEffect, useState } from 'react';

export function useWindowSize() {
  const read = () => ({ width: window.innerWidth, height: window.innerHeight });
  const [size, setSize] = useState(read);
  useEffect(() => {
    const update = () => setSize(read());
    window.addEventListener('resize', update);
    window.addEventListener('orientationchange', update);
    return () => {
      window.removeEventListener('resize', update);
      window.removeEventListener('orientationchange', update);
    };
  }, []);
  return size;
}

// Runs `task` now and then every `periodMs` while mounted; `task` is read once, at mount.
export function usePolling(task: () => void, periodMs: number) {
  useEffect(() => {
    task();
    const id = window.setInterval(task, periodMs);
    return () => window.clearInterval(id);
  }, [periodMs]);
}

export function useNow(periodMs: number) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const id = window.setInterval(() => setNow(new Date()), periodMs);
    return () => window.clearInterval(id);
  }, [periodMs]);
  return now;
}
