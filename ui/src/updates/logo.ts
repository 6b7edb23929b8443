// The application logo, 1024 × 1024 units: a dark rounded square, a glowing dotted curve from a cyan dot to a
// violet prompt square.
const curve = "M300 700 C300 480 724 560 724 330";

const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="1024" height="1024">
<defs>
<linearGradient id="bg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#0f172a"/><stop offset="1" stop-color="#020617"/></linearGradient>
<linearGradient id="line" x1="0" y1="1" x2="1" y2="0"><stop offset="0" stop-color="#22d3ee"/><stop offset="1" stop-color="#a78bfa"/></linearGradient>
<filter id="glow" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="16"/></filter>
</defs>
<rect x="100" y="100" width="824" height="824" rx="185" fill="url(#bg)"/>
<rect x="102" y="102" width="820" height="820" rx="183" fill="none" stroke="#ffffff" stroke-opacity="0.1" stroke-width="4"/>
<path d="${curve}" fill="none" stroke="url(#line)" stroke-width="64" stroke-linecap="round" filter="url(#glow)" opacity="0.6"/>
<path d="${curve}" fill="none" stroke="url(#line)" stroke-width="64" stroke-linecap="round"/>
<path d="${curve}" fill="none" stroke="#0f172a" stroke-width="10" stroke-linecap="round" stroke-dasharray="1 38"/>
<circle cx="300" cy="700" r="78" fill="#22d3ee"/>
<circle cx="300" cy="700" r="34" fill="#0f172a"/>
<rect x="646" y="252" width="156" height="156" rx="40" fill="#a78bfa"/>
<path d="M696 292 L738 330 L696 368" fill="none" stroke="#0f172a" stroke-width="22" stroke-linecap="round" stroke-linejoin="round"/>
</svg>`;

export const appLogo = `data:image/svg+xml,${encodeURIComponent(svg)}`;
