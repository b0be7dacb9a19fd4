// Tile colours, taken in order of a tile's position on its page.
export const PALETTE = [
  '#F28D35', '#7D7B7B', '#0A74DA', '#F1C40F', '#9B59B6', '#E74C3C', '#16A085', '#2ECC71',
  '#2980B9', '#8E44AD', '#FF6347', '#FFD700', '#00FF7F', '#2F4F4F', '#DC143C', '#00BFFF',
  '#8B0000', '#228B22', '#ADFF2F', '#FF4500', '#6A5ACD', '#FF1493', '#00CED1', '#D2691E',
  '#FF8C00', '#8A2BE2', '#5F9EA0', '#B22222', '#FF00FF', '#A52A2A', '#40E0D0',
] as const;
