export { Palette, SearchPage } from './Search';
