export { Palette, SearchPageFrame, PaletteSearchShell, PageSearchShell, type SearchDraft } from './SearchFrames';
