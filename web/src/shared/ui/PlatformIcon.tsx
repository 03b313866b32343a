import { Laptop, MonitorSmartphone, Smartphone, Tablet } from 'lucide-react';

export type PlatformIconKind = 'phone' | 'tablet' | 'computer' | 'device';

export function platformIconKind(platform: string | null | undefined): PlatformIconKind {
  switch ((platform ?? '').toLowerCase()) {
    case 'ios':
    case 'android':
      return 'phone';
    case 'ipados':
      return 'tablet';
    case 'windows':
    case 'macos':
    case 'darwin':
    case 'linux':
      return 'computer';
    default:
      return 'device';
  }
}

const icons = { phone: Smartphone, tablet: Tablet, computer: Laptop, device: MonitorSmartphone };

export function PlatformIcon({ platform, size = 16 }: { platform: string | null | undefined; size?: number }) {
  const Icon = icons[platformIconKind(platform)];
  return <Icon size={size} aria-hidden="true" />;
}
