import logoDark from '../images/logo-dark.png';
import { statusLabel } from '../logic/apps';
import { CloudSymbol } from './icons';

export function Footer({ status, compact }: { status: string; compact: boolean }) {
  const online = status === 'online';
  return (
    <footer className={compact ? 'footer compact' : 'footer'}>
      <div className={online ? 'status-pill online' : 'status-pill offline'} data-testid="status">
        {online ? <CloudSymbol /> : <span className="offline-symbol" aria-hidden="true" />}
        <span>{statusLabel(status)}</span>
      </div>
      <img className="footer-logo" src={logoDark} alt="Orvelan OS" draggable={false} />
    </footer>
  );
}
