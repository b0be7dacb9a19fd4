// App frames: one per opened link, created on first use and kept loaded so switching back is instant.
import { frameName, webAddress } from '../logic/links';

interface Props {
  frames: string[];
  activeLink: string | null;
  shown: boolean;
  handle: boolean;
  onHandleSwipe: (e: React.PointerEvent) => void;
}

export function Frames({ frames, activeLink, shown, handle, onHandleSwipe }: Props) {
  const visible = shown && activeLink !== null;
  return (
    <div className={visible ? 'frames shown' : 'frames'} data-testid="frames">
      {frames.map((link) => (
        <iframe
          key={link}
          name={frameName(link)}
          title={link}
          src={webAddress(link, location.href) ?? 'about:blank'}
          className={visible && link === activeLink ? 'app-frame active' : 'app-frame'}
          allowFullScreen
        />
      ))}
      {visible && handle && <div className="frame-handle" data-testid="frame-handle" onPointerDown={onHandleSwipe} />}
    </div>
  );
}
