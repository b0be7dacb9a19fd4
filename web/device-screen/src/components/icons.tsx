// Small symbols drawn inline so the page needs no extra requests for them.

export function AppSymbol() {
  return (
    <svg className="app-symbol" viewBox="0 0 48 48" aria-hidden="true">
      <g fill="none" stroke="#fff" strokeWidth="3.2" strokeLinejoin="round">
        <rect x="7" y="7" width="14" height="14" rx="3.5" />
        <rect x="27" y="7" width="14" height="14" rx="3.5" />
        <rect x="7" y="27" width="14" height="14" rx="3.5" />
      </g>
      <circle cx="34" cy="34" r="7.5" fill="#fff" />
    </svg>
  );
}

export function CloudSymbol() {
  return (
    <svg className="cloud-symbol" viewBox="0 0 48 32" aria-hidden="true">
      <path
        fill="#fff"
        d="M12 31C5 31 1 26.5 1 21.5 1 16 5.5 12 11 12 12.5 5.5 18 1 24.5 1 31.5 1 37 6 37.8 12.6 43 13 47 17 47 22 47 27 43 31 37.5 31Z"
      />
    </svg>
  );
}

export function HomeSymbol() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true">
      <path d="M4 11.5 12 5l8 6.5V19a1 1 0 0 1-1 1h-4.5v-5h-5v5H5a1 1 0 0 1-1-1z" fill="currentColor" />
    </svg>
  );
}

export function SwitcherSymbol() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true">
      <g fill="none" stroke="currentColor" strokeWidth="2">
        <rect x="3.5" y="6" width="11" height="13" rx="2" />
        <path d="M18 6.5h1.5a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H18" />
      </g>
    </svg>
  );
}

export function Mark({ size = 64 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="mark-planet" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#3dd6c6" />
          <stop offset="1" stopColor="#2a7de1" />
        </linearGradient>
      </defs>
      <circle cx="32" cy="32" r="17" fill="url(#mark-planet)" />
      <ellipse
        cx="32" cy="32" rx="29" ry="10" fill="none" stroke="#f5b944" strokeWidth="4"
        transform="rotate(-28 32 32)" strokeDasharray="62 10 200"
      />
    </svg>
  );
}
