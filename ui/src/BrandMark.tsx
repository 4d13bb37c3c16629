export function BrandMark({ size = 28 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 100 100" aria-hidden="true">
      <rect width="100" height="100" rx="24" fill="#7c5cff" />
      <rect x="60" y="19" width="22" height="22" rx="7" fill="#fff" />
      <rect x="18" y="59" width="22" height="22" rx="7" fill="#fff" />
      <path
        d="M60 30 C24 30 76 70 40 70"
        fill="none"
        stroke="#fff"
        strokeWidth="10"
        strokeLinecap="round"
      />
    </svg>
  );
}
