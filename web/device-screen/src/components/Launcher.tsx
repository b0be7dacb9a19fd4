// The app launcher: one carousel slide per page of tiles.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import useEmblaCarousel from 'embla-carousel-react';
import { m } from 'motion/react';
import { caption, iconSource, type Page, type Tile } from '../logic/apps';
import { PALETTE } from '../logic/palette';
import { AppSymbol } from './icons';

interface Props {
  pages: Page[];
  // Whether the agent has answered yet: only then does an empty launcher mean "no apps".
  answered: boolean;
  perRow: number;
  baseTile: number;
  showDots: boolean;
  ellipsis: boolean;
  keyboard: boolean;
  onOpen: (title: string, link: string) => void;
}

// Room under a tile for its caption: one line with an ellipsis, or up to two lines.
const captionHeight = (oneLine: boolean) => (oneLine ? 22 : 40);

export function Launcher({ pages, answered, perRow, baseTile, showDots, ellipsis, keyboard, onOpen }: Props) {
  const [viewportRef, embla] = useEmblaCarousel({ align: 'start', containScroll: 'trimSnaps' });
  const [selected, setSelected] = useState(0);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const measureRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    if (!embla) return;
    const onSelect = () => setSelected(embla.selectedScrollSnap());
    embla.on('select', onSelect).on('reInit', onSelect);
    onSelect();
    return () => {
      embla.off('select', onSelect).off('reInit', onSelect);
    };
  }, [embla]);

  // Pages are rebuilt on every poll; only re-measure the carousel when their number changes.
  useEffect(() => {
    embla?.reInit();
  }, [embla, pages.length]);

  useLayoutEffect(() => {
    const el = measureRef.current;
    if (!el) return;
    const update = () => setBox({ width: el.clientWidth, height: el.clientHeight });
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    if (!embla || !keyboard) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowRight') embla.scrollNext();
      else if (e.key === 'ArrowLeft') embla.scrollPrev();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [embla, keyboard]);

  const lastWheel = useRef(0);
  const onWheel = useCallback(
    (e: React.WheelEvent) => {
      if (!embla) return;
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (Math.abs(delta) < 8 || e.timeStamp - lastWheel.current < 450) return;
      lastWheel.current = e.timeStamp;
      if (delta > 0) embla.scrollNext();
      else embla.scrollPrev();
    },
    [embla],
  );

  const perPage = pages[0]?.length ?? perRow;
  const rows = Math.max(1, Math.ceil(perPage / perRow));
  // Tiles keep their size unless the window is too small for the grid, then they shrink to fit.
  const cellH = box.height > 0 ? box.height / rows : Infinity;
  const cellW = box.width > 0 ? box.width / perRow : Infinity;
  // Two-line captions only where a cell is wide and tall enough for them.
  const oneLine = ellipsis || cellW < 96 || cellH < baseTile + captionHeight(false) + 12;
  const tile = Math.max(28, Math.floor(Math.min(baseTile, cellH - captionHeight(oneLine) - 14, cellW - 14)));

  const open = (t: Tile) => {
    if (t.kind !== 'app') return;
    onOpen(caption(t), t.app.appUrl);
  };

  return (
    <div className="launcher">
      <div className="launcher-area" ref={measureRef}>
        <div className="embla" ref={viewportRef} onWheel={onWheel} data-testid="launcher">
          <div className="embla-container">
            {pages.map((page, p) => (
              <div className="embla-slide" key={p} data-testid="page">
                <div
                  className="tile-grid"
                  style={{
                    gridTemplateColumns: `repeat(${perRow}, 1fr)`,
                    gridTemplateRows: `repeat(${rows}, minmax(0, ${tile + captionHeight(oneLine) + 56}px))`,
                    maxWidth: perRow * Math.max(baseTile + 56, 118),
                  }}
                >
                  {page.map((t, i) =>
                    t.kind === 'placeholder' ? (
                      <div className="tile-cell placeholder" key={i} data-testid="placeholder" aria-hidden="true" />
                    ) : (
                      <TileView
                        key={i}
                        tile={t}
                        size={tile}
                        color={PALETTE[i % PALETTE.length]}
                        oneLine={oneLine}
                        onPress={() => open(t)}
                      />
                    ),
                  )}
                </div>
              </div>
            ))}
          </div>
        </div>
        {answered && pages.length === 0 && <p className="launcher-empty">No apps are running on this device</p>}
      </div>
      {showDots && pages.length > 0 && (
        <div className="dots" role="tablist">
          {pages.map((_, p) => (
            <button
              key={p}
              type="button"
              role="tab"
              aria-selected={p === selected}
              aria-label={`Page ${p + 1}`}
              className={p === selected ? 'dot selected' : 'dot'}
              onClick={() => embla?.scrollTo(p)}
            />
          ))}
        </div>
      )}
    </div>
  );
}

function TileView(props: {
  tile: Extract<Tile, { kind: 'app' }>;
  size: number;
  color: string;
  oneLine: boolean;
  onPress: () => void;
}) {
  const { tile, size, color, oneLine, onPress } = props;
  const src = iconSource(tile.app.appIcon);
  const text = caption(tile);
  return (
    <div className="tile-cell">
      <m.button
        type="button"
        className="tile"
        data-testid="tile"
        title={text}
        style={{ width: size, height: size, borderRadius: Math.min(20, Math.round(size * 0.27)), background: color }}
        initial={{ scale: 0.4, opacity: 0 }}
        animate={{ scale: 1, opacity: 1 }}
        whileHover={{ scale: 1.08 }}
        whileTap={{ scale: 0.9 }}
        transition={{ type: 'spring', stiffness: 380, damping: 24 }}
        onClick={onPress}
      >
        {src ? <img src={src} alt="" draggable={false} /> : <AppSymbol />}
      </m.button>
      <span className={oneLine ? 'tile-caption' : 'tile-caption wrap'}>
        {text}
      </span>
    </div>
  );
}
