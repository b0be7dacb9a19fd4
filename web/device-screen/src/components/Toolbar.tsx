import { m } from 'motion/react';
import { useNow } from '../hooks';
import { HomeSymbol, SwitcherSymbol } from './icons';

const CLOCK = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Australia/Sydney',
  weekday: 'short',
  day: 'numeric',
  month: 'short',
  hour: 'numeric',
  minute: '2-digit',
  hour12: true,
});

export function formatClock(date: Date): string {
  return CLOCK.format(date);
}

function Clock() {
  const now = useNow(1000);
  return (
    <span className="clock" data-testid="clock">
      {formatClock(now)}
    </span>
  );
}

interface Props {
  shown: boolean;
  clock: boolean;
  onHome: () => void;
  onSwitcher: () => void;
}

export function Toolbar({ shown, clock, onHome, onSwitcher }: Props) {
  return (
    <m.nav
      className="toolbar"
      data-testid="toolbar"
      initial={false}
      animate={{ y: shown ? 0 : -26 }}
      transition={{ duration: 0.22, ease: 'easeOut' }}
    >
      <button type="button" className="toolbar-button" aria-label="Home" onClick={onHome}>
        <HomeSymbol />
      </button>
      <button type="button" className="toolbar-button" aria-label="Recent apps" onClick={onSwitcher}>
        <SwitcherSymbol />
      </button>
      {clock && <Clock />}
    </m.nav>
  );
}
