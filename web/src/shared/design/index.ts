export { DesignTokens, seconds } from './designTokens';
export { themeNames, compactType, type ColorToken, type ThemeName, type TypeRoleName } from './tokens';
export { classFamilies, classFamilyOf, modifierClasses, type ClassFamily } from './classFamilies';
export { motionTokens } from './motion';
